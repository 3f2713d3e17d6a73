/*
 * Wraps a GIO output stream and tells a callback how many bytes the stream beneath accepted.
 * Blocking and pollable writes both forward to the base stream and pass their result through one
 * counting step, so neither path goes unreported. Readiness questions go to the base as well,
 * while closing is left to the parent filter class.
 */
#include "counted_output.hpp"

namespace tr::app {
namespace {

// GObject allocates this as raw memory and runs no C++ constructor, so the callback is held by
// pointer. The parent must stay first for the casts to hold.
struct CountedOutput {
  GFilterOutputStream parent;
  std::function<void(std::size_t)>* on_written;
};
struct CountedOutputClass {
  GFilterOutputStreamClass parent_class;
};

void counted_output_pollable_init(GPollableOutputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(CountedOutput, counted_output, G_TYPE_FILTER_OUTPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_OUTPUT_STREAM, counted_output_pollable_init))

CountedOutput* as_counted(gpointer stream) { return reinterpret_cast<CountedOutput*>(stream); }
GOutputStream* base_of(gpointer stream) {
  return g_filter_output_stream_get_base_stream(G_FILTER_OUTPUT_STREAM(stream));
}

// Reports what was taken, not what was offered: if 1000 bytes are offered and 600 accepted, the
// callback gets 600. Errors, including would-block, are -1 and pass through unreported.
gssize counted(gpointer stream, gssize n) {
  if (n > 0 && as_counted(stream)->on_written != nullptr)
    (*as_counted(stream)->on_written)(static_cast<std::size_t>(n));
  return n;
}

gssize counted_write(GOutputStream* stream, const void* buffer, gsize count, GCancellable* cancellable,
                     GError** error) {
  return counted(stream, g_output_stream_write(base_of(stream), buffer, count, cancellable, error));
}

gssize counted_write_nonblocking(GPollableOutputStream* stream, const void* buffer, gsize count, GError** error) {
  return counted(stream, g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(base_of(stream)), buffer,
                                                                    count, nullptr, error));
}

// The interface is implemented whatever the base is, so this check must come before the other
// pollable calls, which cast the base unchecked.
gboolean counted_can_poll(GPollableOutputStream* stream) {
  GOutputStream* base = base_of(stream);
  return G_IS_POLLABLE_OUTPUT_STREAM(base) && g_pollable_output_stream_can_poll(G_POLLABLE_OUTPUT_STREAM(base));
}

gboolean counted_is_writable(GPollableOutputStream* stream) {
  return g_pollable_output_stream_is_writable(G_POLLABLE_OUTPUT_STREAM(base_of(stream)));
}

GSource* counted_create_source(GPollableOutputStream* stream, GCancellable* cancellable) {
  GSource* base_source = g_pollable_output_stream_create_source(G_POLLABLE_OUTPUT_STREAM(base_of(stream)), cancellable);
  // The new source fires with this stream, not the base, as its callback's argument, and holds its
  // own reference to the base source.
  GSource* source = g_pollable_source_new_full(stream, base_source, cancellable);
  g_source_unref(base_source);
  return source;
}

void counted_output_finalize(GObject* object) {
  // Deleting null is harmless when no callback was set.
  delete as_counted(object)->on_written;
  G_OBJECT_CLASS(counted_output_parent_class)->finalize(object);
}

void counted_output_init(CountedOutput* self) { self->on_written = nullptr; }

void counted_output_class_init(CountedOutputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = counted_output_finalize;
  G_OUTPUT_STREAM_CLASS(klass)->write_fn = counted_write;
}

void counted_output_pollable_init(GPollableOutputStreamInterface* iface) {
  iface->can_poll = counted_can_poll;
  iface->is_writable = counted_is_writable;
  iface->create_source = counted_create_source;
  iface->write_nonblocking = counted_write_nonblocking;
}

}  // namespace

GOutputStream* counted_output_new(GOutputStream* base, std::function<void(std::size_t)> on_written) {
  auto* stream = static_cast<CountedOutput*>(g_object_new(counted_output_get_type(), "base-stream", base, nullptr));
  stream->on_written = new std::function<void(std::size_t)>(std::move(on_written));
  return G_OUTPUT_STREAM(stream);
}

}  // namespace tr::app
