/*
 * Wraps a byte stream in a GIO filter stream that runs whatever it reads through a message meter
 * before the caller gets it. Blocking and non-blocking reads take the same path: refuse if the
 * meter is already over, read from the base, then count the bytes. Polling questions go straight
 * to the base stream. The meter is attached after construction and belongs to the stream until
 * finalize.
 */
#include "message_capped_input.hpp"

#include <span>

#include "ws_message_meter.hpp"

namespace tr::app {
namespace {

// The parent must stay the first member: GObject and as_capped both treat a pointer to the parent
// as a pointer to this struct.
struct CappedInput {
  GFilterInputStream parent;
  WsMessageMeter* meter;
};
struct CappedInputClass {
  GFilterInputStreamClass parent_class;
};

void capped_input_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(CappedInput, capped_input, G_TYPE_FILTER_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, capped_input_pollable_init))

CappedInput* as_capped(gpointer stream) { return reinterpret_cast<CappedInput*>(stream); }
GInputStream* base_of(gpointer stream) { return g_filter_input_stream_get_base_stream(G_FILTER_INPUT_STREAM(stream)); }

// What was read goes past the meter; a message over the limit fails the read.
gssize metered(gpointer stream, void* buffer, gssize n, GError** error) {
  // 0 is end of stream and a negative result already has its error set by the base read, so
  // neither has bytes to count.
  if (n <= 0) return n;
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n));
  if (as_capped(stream)->meter->feed(bytes)) return n;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "message too big");
  return -1;
}

gssize capped_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  // Once over, the base is not touched again, so every later read fails the same way.
  if (as_capped(stream)->meter->over()) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "message too big");
    return -1;
  }
  return metered(stream, buffer, g_input_stream_read(base_of(stream), buffer, count, cancellable, error), error);
}

gssize capped_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  if (as_capped(stream)->meter->over()) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "message too big");
    return -1;
  }
  // No cancellable is passed because GIO's own wrapper checks it before calling this method.
  return metered(
      stream, buffer,
      g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(base_of(stream)), buffer, count, nullptr, error),
      error);
}

gboolean capped_can_poll(GPollableInputStream* stream) {
  GInputStream* base = base_of(stream);
  // A base that cannot be polled answers false here, which tells callers to stay away from the
  // casts in the other pollable methods.
  return G_IS_POLLABLE_INPUT_STREAM(base) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(base));
}

gboolean capped_is_readable(GPollableInputStream* stream) {
  return g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(base_of(stream)));
}

GSource* capped_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  GSource* base_source = g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(base_of(stream)), cancellable);
  GSource* source = g_pollable_source_new_full(stream, base_source, cancellable);
  // The new source holds its own reference to the base source, so the local one is dropped.
  g_source_unref(base_source);
  return source;
}

void capped_input_finalize(GObject* object) {
  delete as_capped(object)->meter;
  G_OBJECT_CLASS(capped_input_parent_class)->finalize(object);
}

void capped_input_init(CappedInput* self) { self->meter = nullptr; }

void capped_input_class_init(CappedInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = capped_input_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = capped_read;
}

void capped_input_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = capped_can_poll;
  iface->is_readable = capped_is_readable;
  iface->create_source = capped_create_source;
  iface->read_nonblocking = capped_read_nonblocking;
}

}  // namespace

GInputStream* message_capped_input_new(GInputStream* base, std::uint64_t limit) {
  auto* stream = static_cast<CappedInput*>(g_object_new(capped_input_get_type(), "base-stream", base, nullptr));
  // Must follow at once: capped_input_init leaves the meter null, and both read paths dereference
  // it.
  stream->meter = new WsMessageMeter(limit);
  return G_INPUT_STREAM(stream);
}

}  // namespace tr::app
