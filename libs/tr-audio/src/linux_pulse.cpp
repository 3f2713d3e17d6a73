// The audio device layer on PulseAudio: one threaded main loop and context
// per process, connected on first use and again after the server went away.
// Every call into libpulse happens with the main loop's lock held; stream
// callbacks run on the main loop's thread, also under that lock, so a stream
// destroyed under the lock never sees another callback.
//
// Output streams are opened at 48 kHz whatever the sink's own rate: the
// server converts each stream to its sink, so the program needs no resampler
// of its own on that side. The system's sound is the default sink's monitor
// source. A monitor carries every client's sound, ours included: PulseAudio
// offers no way to leave one process out.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "tr/audio/device.hpp"
#include "tr/base/utf8.hpp"

namespace tr::audio {
namespace {

// A name the server itself resolves to the monitor of its current default sink.
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";
constexpr const char* kClientName = "Tovak Remote";
// With 960 stereo float frames per period, 4 periods are 30720 bytes, or 80 ms at 48 kHz.
constexpr std::uint32_t kOutputPeriodsQueued = 4;

// Holds the main loop's lock for a scope. It must not be created on the loop's own thread:
// callbacks there already run under the lock, and libpulse forbids locking from that thread.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Owns the loop thread and the server connection. Devices and streams share it, so it outlives the
// last of them even after the layer has moved to a new connection.
class PulseCore {
 public:
  PulseCore() = default;
  PulseCore(const PulseCore&) = delete;
  PulseCore& operator=(const PulseCore&) = delete;
  ~PulseCore() {
    // Stopping joins the loop thread, so it must happen without the lock held. After it no
    // callback can run, and the context can be taken down unlocked.
    if (loop_) pa_threaded_mainloop_stop(loop_);
    // Null checks are needed because connect() may give up with only part of the core made.
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    // Freed last, since the context works through this loop's API.
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  static base::Result<std::shared_ptr<PulseCore>, std::string> connect(const std::string& server) {
    auto core = std::make_shared<PulseCore>();
    core->loop_ = pa_threaded_mainloop_new();
    if (!core->loop_) return base::Err{std::string("PulseAudio main loop could not be made")};
    core->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(core->loop_), kClientName);
    if (!core->ctx_) return base::Err{std::string("PulseAudio context could not be made")};
    // Installed before connecting, so no state change goes by without a signal.
    pa_context_set_state_callback(core->ctx_, &PulseCore::on_state, core->loop_);
    // An empty server name selects libpulse's default. Without autospawn a missing server is an
    // error and no daemon is started. The loop thread does not run yet, so no lock is needed.
    if (pa_context_connect(core->ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return base::Err{std::string("PulseAudio: ") + pa_strerror(pa_context_errno(core->ctx_))};
    if (pa_threaded_mainloop_start(core->loop_) < 0)
      return base::Err{std::string("PulseAudio main loop could not start")};
    // Declared after core, so an early return unlocks before the core's destructor stops the loop.
    LoopLock lock(core->loop_);
    for (;;) {
      // Looked at before waiting, because the context may have become ready between the start of
      // the thread and the lock.
      const pa_context_state_t s = pa_context_get_state(core->ctx_);
      if (s == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(s))
        return base::Err{std::string("PulseAudio: ") + pa_strerror(pa_context_errno(core->ctx_))};
      // Releases the lock while asleep; on_state wakes it, and the state is then read again.
      pa_threaded_mainloop_wait(core->loop_);
    }
    return core;
  }

  // Turns false once the server has gone away, which makes PulseLayer::core() connect anew. It
  // takes the lock, so it must not be called from a callback.
  bool good() const {
    LoopLock lock(loop_);
    return pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }
  // Reads the context's latest error, so it has to be called with the lock held and before another
  // call replaces that error.
  std::string last_error() const { return pa_strerror(pa_context_errno(ctx_)); }

  // Waits (lock held) until the operation is done; the server going away
  // cancels every pending operation, so this always ends.
  void wait(pa_operation* op) const {
    // libpulse returns null when a request could not be issued. The caller's result then keeps its
    // initial failed or empty state.
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  // The 0 means the loop thread does not pause until the woken thread has looked at its data, so
  // results must be stored where they outlast the callback.
  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  static void on_state(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// What a device query found.
struct DeviceInfo {
  std::string pa_name;
  std::optional<std::string> description;
  // These defaults matter for system_audio_device(), which describes the monitor without querying
  // it and leaves the rate as it stands here.
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  bool is_monitor = false;
};

// Sink and source records are unrelated types with the same field names, hence the template. The
// strings are copied because libpulse's record is valid only during the callback.
template <class Info>
DeviceInfo device_info_of(const Info* i) {
  DeviceInfo d;
  d.pa_name = i->name ? i->name : "";
  if (i->description) d.description = base::utf8_lossy(i->description);
  d.channels = i->sample_spec.channels;
  d.rate = i->sample_spec.rate;
  return d;
}

// Lives on the stack of the thread that waits for the operation. The callbacks write to it on the
// loop thread, so that thread must not leave before wait() returns.
struct Query {
  const PulseCore* core;
  std::vector<DeviceInfo> found;
  std::string default_sink;
  std::string default_source;
  bool ok = false;
};

// Called with eol 0 for an entry, a positive value at the end of the list and a negative one on
// failure.
void on_sink(pa_context*, const pa_sink_info* i, int eol, void* u) {
  auto* q = static_cast<Query*>(u);
  if (eol < 0) {
    q->ok = false;
  } else if (eol == 0 && i) {
    q->found.push_back(device_info_of(i));
    q->ok = true;
  } else {
    // The end marker alone counts as success, so an empty list differs from a failed query.
    q->ok = q->ok || eol > 0;
  }
  q->core->signal();
}

void on_source(pa_context*, const pa_source_info* i, int eol, void* u) {
  auto* q = static_cast<Query*>(u);
  if (eol < 0) {
    q->ok = false;
  } else if (eol == 0 && i) {
    DeviceInfo d = device_info_of(i);
    // A source tied to a sink is that sink's monitor; devices() leaves those out.
    d.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    q->found.push_back(std::move(d));
    q->ok = true;
  } else {
    q->ok = q->ok || eol > 0;
  }
  q->core->signal();
}

void on_server(pa_context*, const pa_server_info* i, void* u) {
  auto* q = static_cast<Query*>(u);
  // A null record means the query failed; the names stay empty and find() then reports no device.
  if (i) {
    q->default_sink = i->default_sink_name ? i->default_sink_name : "";
    q->default_source = i->default_source_name ? i->default_source_name : "";
    q->ok = true;
  }
  q->core->signal();
}

// One playback or capture stream. The constructor only stores the callbacks; open() connects it
// paused, play() lets it run, and destruction closes it under the loop's lock. As libpulse holds a
// plain pointer to this object, it must stay at one address while open.
class PulseStream final : public AudioStream {
 public:
  PulseStream(std::shared_ptr<PulseCore> core, bool output, const StreamConfig& config, OutputCallback out,
              InputCallback in, InputGapCallback gap, StreamErrorCallback error)
      : core_(std::move(core)),
        output_(output),
        channels_(config.channels),
        out_(std::move(out)),
        in_(std::move(in)),
        gap_(std::move(gap)),
        error_(std::move(error)) {}

  ~PulseStream() override {
    // Taking the lock waits for a running callback to finish, so the object must not be destroyed
    // from inside one.
    LoopLock lock(core_->loop());
    close_locked();
  }

  base::Result<void, std::string> open(const std::string& device, const StreamConfig& config) {
    LoopLock lock(core_->loop());
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return base::Err{std::string("invalid sample format")};
    stream_ = pa_stream_new(core_->ctx(), output_ ? "playback" : "capture", &spec, nullptr);
    if (!stream_) return base::Err{core_->last_error()};
    // Set before connecting, or the change to ready could pass unnoticed and the loop below would
    // sleep on.
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    if (output_) {
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
    } else {
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    }
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // every field: the server's default
    // Starts paused, so no sound flows until play().
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED);
    if (config.buffer_frames) {
      // 960 frames of two float channels are 960 * 2 * 4 = 7680 bytes.
      const std::uint32_t bytes = *config.buffer_frames * config.channels * sizeof(float);
      if (output_) {
        // The buffer size is the device's period: the server asks for that
        // much at a time and keeps a few periods queued, so a client thread
        // woken a few milliseconds late does not leave the sink silent.
        attr.minreq = bytes;
        attr.tlength = bytes * kOutputPeriodsQueued;
      } else {
        attr.fragsize = bytes;
      }
      // Asks the server to fit the device's own latency to these sizes; otherwise they would
      // govern just the stream's buffer.
      flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY);
    }
    // An empty device name leaves the choice to the server, and without a requested size the
    // buffer attributes are left to it as well.
    const int rc = output_ ? pa_stream_connect_playback(stream_, device.empty() ? nullptr : device.c_str(),
                                                        config.buffer_frames ? &attr : nullptr, flags, nullptr, nullptr)
                           : pa_stream_connect_record(stream_, device.empty() ? nullptr : device.c_str(),
                                                      config.buffer_frames ? &attr : nullptr, flags);
    if (rc < 0) {
      // Copied before closing, since the calls made there may change the context's last error.
      std::string text = core_->last_error();
      close_locked();
      return base::Err{std::move(text)};
    }
    for (;;) {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      if (s == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(s)) {
        std::string text = core_->last_error();
        close_locked();
        return base::Err{std::move(text)};
      }
      pa_threaded_mainloop_wait(core_->loop());
    }
    // From here on, on_state reports a breakdown through the error callback. Earlier failures are
    // returned by open() instead, so they are not reported twice.
    ready_ = true;
    return base::ok_result;
  }

  bool failed() const override { return failed_.load(); }

  base::Result<void, std::string> play() override {
    LoopLock lock(core_->loop());
    if (!stream_) return base::Err{std::string("the stream is closed")};
    // Stays on this stack frame while the request runs; wait() returns only when the callback can
    // no longer write to it. Success starts at 0, so a request that was refused or cancelled
    // counts as failed.
    struct Done {
      const PulseCore* core;
      int success = 0;
    } done{core_.get()};
    // Cork with 0 means resume.
    core_->wait(pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* u) {
          auto* d = static_cast<Done*>(u);
          d->success = success;
          d->core->signal();
        },
        &done));
    if (!done.success) return base::Err{core_->last_error()};
    return base::ok_result;
  }

 private:
  void close_locked() {
    if (!stream_) return;
    // Detached before disconnecting, because disconnecting changes the state and would otherwise
    // call into an object being torn down. The caller holds the lock; a second call finds no
    // stream and returns.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    // Reports a failure once, and only after open() succeeded. States on the way to ready count as
    // good.
    if (self->ready_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && !self->failed_) {
      self->failed_ = true;
      if (self->error_) self->error_(self->core_->last_error());
    }
    // Wakes open(), which waits for this stream's state to change.
    self->core_->signal();
  }

  static void on_write(pa_stream* s, std::size_t nbytes, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    const std::size_t frame_bytes = sizeof(float) * self->channels_;
    while (nbytes >= frame_bytes) {
      void* data = nullptr;
      // In: the room wanted. Out: what the server's buffer offers, which may be less, so the loop
      // goes round until the request is met.
      std::size_t n = nbytes;
      if (pa_stream_begin_write(s, &data, &n) < 0 || !data || n < frame_bytes) return;
      // Whole frames only; a few odd bytes at the end of the buffer are not written.
      const std::size_t frames = n / frame_bytes;
      std::span<float> buffer(static_cast<float*>(data), frames * self->channels_);
      self->out_(buffer);
      if (pa_stream_write(s, data, frames * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      // The min keeps the unsigned count from wrapping below zero.
      nbytes -= std::min(nbytes, frames * frame_bytes);
    }
  }

  static void on_read(pa_stream* s, std::size_t, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    // At least one channel, so the division for holes below cannot be by zero.
    const std::size_t frame_bytes = sizeof(float) * std::max<std::uint16_t>(self->channels_, 1);
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      // No bytes means the queue is empty; libpulse does not allow a drop in that case.
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      if (data) {
        self->in_(std::span<const float>(static_cast<const float*>(data), n / sizeof(float)));
      } else if (self->gap_) {
        // Converted from bytes to frames: 7680 bytes of stereo floats are 960.
        self->gap_(n / frame_bytes);  // a hole: sound the server does not have
      }
      // Needed after data and holes alike; without it the next peek returns the same fragment.
      pa_stream_drop(s);
    }
  }

  // Keeps the loop and context alive until the stream has been closed.
  std::shared_ptr<PulseCore> core_;
  pa_stream* stream_ = nullptr;
  bool output_;
  bool ready_ = false;
  std::atomic<bool> failed_{false};  // set on the main loop's thread, read on any
  std::uint16_t channels_;
  OutputCallback out_;
  InputCallback in_;
  InputGapCallback gap_;
  StreamErrorCallback error_;
};

// A sink or source as it looked when queried; later changes on the server do not show. Streams
// take their own share of the core and so may outlive the device.
class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(std::shared_ptr<PulseCore> core, DeviceInfo info, bool output, bool input)
      : core_(std::move(core)), info_(std::move(info)), output_(output), input_(input) {}

  std::optional<std::string> name() const override { return info_.description; }
  std::string server_name() const override { return info_.pa_name; }
  bool has_output() const override { return output_; }
  bool has_input() const override { return input_; }

  base::Result<DeviceConfig, std::string> default_output_config() override {
    if (!output_) return base::Err{std::string("not an output device")};
    // The server converts our 48 kHz to the sink's own rate.
    return DeviceConfig{info_.channels, 48000};
  }
  base::Result<DeviceConfig, std::string> default_input_config() override {
    if (!input_) return base::Err{std::string("not an input device")};
    // Unlike output, input keeps the source's own rate, and the capturing side gets samples at
    // that rate.
    return DeviceConfig{info_.channels, info_.rate};
  }

  base::Result<std::unique_ptr<AudioStream>, std::string> build_output_stream(const StreamConfig& config,
                                                                              OutputCallback data,
                                                                              StreamErrorCallback error) override {
    if (auto refused = check_stream_config(config)) return base::Err{*refused};
    auto stream = std::make_unique<PulseStream>(core_, true, config, std::move(data), InputCallback{},
                                                InputGapCallback{}, std::move(error));
    if (auto opened = stream->open(info_.pa_name, config); !opened) return base::Err{opened.error()};
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

  base::Result<std::unique_ptr<AudioStream>, std::string> build_input_stream(const StreamConfig& config,
                                                                             InputCallback data, InputGapCallback gap,
                                                                             StreamErrorCallback error) override {
    if (auto refused = check_stream_config(config)) return base::Err{*refused};
    auto stream = std::make_unique<PulseStream>(core_, false, config, OutputCallback{}, std::move(data), std::move(gap),
                                                std::move(error));
    if (auto opened = stream->open(info_.pa_name, config); !opened) return base::Err{opened.error()};
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

 private:
  std::shared_ptr<PulseCore> core_;
  DeviceInfo info_;
  bool output_;
  bool input_;
};

// Finds devices over one shared connection. Lookups for a default take two queries, first the
// server's default names and then the record for that name, so a default that changes in between
// is not noticed.
class PulseLayer final : public AudioDeviceLayer {
 public:
  explicit PulseLayer(std::string server = {}) : server_(std::move(server)) {}

  std::shared_ptr<AudioDevice> default_output_device() override {
    auto core = core_or_null();
    if (!core) return nullptr;
    auto sink = find(*core, true, server_defaults(*core).first);
    if (!sink) return nullptr;
    return std::make_shared<PulseDevice>(core, std::move(*sink), true, false);
  }

  std::shared_ptr<AudioDevice> default_input_device() override {
    auto core = core_or_null();
    if (!core) return nullptr;
    auto source = find(*core, false, server_defaults(*core).second);
    if (!source) return nullptr;
    return std::make_shared<PulseDevice>(core, std::move(*source), false, true);
  }

  base::Result<std::shared_ptr<AudioDevice>, std::string> system_audio_device() override {
    auto core = this->core();
    if (!core) return base::Err{core.error()};
    // The sink is looked up for its description and to fail early when there is none; the capture
    // itself opens the monitor alias.
    auto sink = find(**core, true, server_defaults(**core).first);
    if (!sink) return base::Err{std::string("no default sink to monitor")};
    DeviceInfo monitor;
    monitor.pa_name = kDefaultMonitor;
    monitor.description = sink->description ? "Monitor of " + *sink->description : "Monitor";
    // Fixed at stereo whatever the sink has; the server converts to the format a stream asks for.
    monitor.channels = 2;
    return std::shared_ptr<AudioDevice>(std::make_shared<PulseDevice>(*core, std::move(monitor), false, true));
  }

  std::optional<std::vector<std::shared_ptr<AudioDevice>>> devices() override {
    auto core = core_or_null();
    if (!core) return std::nullopt;
    // Held across both queries; wait() releases it while sleeping so the loop thread can deliver
    // the answers.
    LoopLock lock(core->loop());
    Query sinks{core.get()};
    core->wait(pa_context_get_sink_info_list(core->ctx(), &on_sink, &sinks));
    Query sources{core.get()};
    core->wait(pa_context_get_source_info_list(core->ctx(), &on_source, &sources));
    // One failed list is tolerated and the other still returned. An empty result therefore means
    // no devices, and nullopt means the server did not answer.
    if (!sinks.ok && !sources.ok) return std::nullopt;
    std::vector<std::shared_ptr<AudioDevice>> out;
    for (auto& d : sinks.found) out.push_back(std::make_shared<PulseDevice>(core, std::move(d), true, false));
    for (auto& d : sources.found)
      if (!d.is_monitor) out.push_back(std::make_shared<PulseDevice>(core, std::move(d), false, true));
    return out;
  }

  std::string system_capture_method() const override { return "PulseAudio monitor"; }

 private:
  base::Result<std::shared_ptr<PulseCore>, std::string> core() {
    // Held while connecting too, so two threads arriving together end up with one connection.
    std::lock_guard lock(mutex_);
    if (core_ && core_->good()) return core_;
    // Gives up the dead connection; streams still open on it hold their own share until they are
    // destroyed.
    core_.reset();
    auto connected = PulseCore::connect(server_);
    if (!connected) return base::Err{connected.error()};
    core_ = *connected;
    return core_;
  }
  std::shared_ptr<PulseCore> core_or_null() {
    auto c = core();
    return c ? *c : nullptr;
  }

  static std::pair<std::string, std::string> server_defaults(const PulseCore& core) {
    LoopLock lock(core.loop());
    Query q{&core};
    core.wait(pa_context_get_server_info(core.ctx(), &on_server, &q));
    return {q.default_sink, q.default_source};
  }

  static std::optional<DeviceInfo> find(const PulseCore& core, bool sink, const std::string& name) {
    // Empty is what server_defaults() yields when the query fails or the server has no default.
    if (name.empty()) return std::nullopt;
    LoopLock lock(core.loop());
    Query q{&core};
    if (sink) {
      core.wait(pa_context_get_sink_info_by_name(core.ctx(), name.c_str(), &on_sink, &q));
    } else {
      core.wait(pa_context_get_source_info_by_name(core.ctx(), name.c_str(), &on_source, &q));
    }
    if (q.found.empty()) return std::nullopt;
    return std::move(q.found.front());
  }

  const std::string server_;
  std::mutex mutex_;
  std::shared_ptr<PulseCore> core_;
};

}  // namespace

std::shared_ptr<AudioDeviceLayer> linux_audio_device_layer() {
  // Made on first use, with thread-safe initialisation. The constructor does not touch the server;
  // the connection waits for the first lookup.
  static const std::shared_ptr<AudioDeviceLayer> layer = std::make_shared<PulseLayer>();
  return layer;
}

// Gives a separate layer with its own connection to the named server, unlike the shared one above.
std::shared_ptr<AudioDeviceLayer> make_linux_audio_device_layer(std::string server) {
  return std::make_shared<PulseLayer>(std::move(server));
}

}  // namespace tr::audio
