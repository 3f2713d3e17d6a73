/*
 * Captures an X11 screen, or one rectangle of it, and hands NV12 pictures to a handler from a
 * thread of its own. Starting opens the connection, sets up the optional extensions and takes a
 * trial picture before the thread exists; from then on the thread alone uses the connection until
 * stopping has joined it. Each pass waits for a tick or for damage, grabs the area, blends the
 * pointer in and converts the result into a pooled buffer. Without damage reports every pass takes
 * a picture, without shared memory the pixels come through the socket, and without a damage region
 * whole pictures are converted.
 */
#include "linux_x11_backend.hpp"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "changed_rows.hpp"
#include "tr/capture/nv12_convert.hpp"
#include "tr/base/clock.hpp"
#include "tr/base/text.hpp"
#include "tr/base/thread.hpp"

namespace tr::capture {
namespace {

constexpr const char* kCaptureThreadName = "tr-capture-x11";
constexpr std::int32_t kMicrosecondTimescale = 1'000'000;
// With no frame-rate limit the damage check still runs this often.
constexpr std::uint64_t kUnlimitedPollUs = 1000;
// The longest a wait for damage goes without looking for a stop.
constexpr std::int64_t kStopCheckMs = 5;

// Replies and errors from xcb are allocated with malloc, so they must be released with free and
// not with delete.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using XReply = std::unique_ptr<T, FreeDeleter<T>>;

std::string display_label(const std::optional<std::string>& display) {
  if (display) return *display;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

// The error can be null when a request fails because the connection broke; the text then shows
// code 0.
std::string x_error_text(const xcb_generic_error_t* error) {
  return tr::base::fill("X protocol error {}", std::to_string(error ? error->error_code : 0));
}

// xcb_connect never returns null: a failed connection is an object in an error state. Callers must
// check xcb_connection_has_error and still disconnect it. Without a display name, xcb reads
// DISPLAY itself.
xcb_connection_t* connect_display(const std::optional<std::string>& display, int* screen_index) {
  return xcb_connect(display ? display->c_str() : nullptr, screen_index);
}

// Null when the display has no screen of that index.
const xcb_screen_t* screen_at(xcb_connection_t* conn, int index) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == index) return it.data;
  }
  return nullptr;
}

// Premultiplied ARGB cursor pixels over a BGRX picture.
void blend_cursor(std::uint8_t* bgra, std::size_t stride, int width, int height, int origin_x, int origin_y,
                  const xcb_xfixes_get_cursor_image_reply_t& cursor, const std::uint32_t* pixels) {
  // The cursor's position is that of its hot spot in screen coordinates; taking off the hot spot
  // and the area's origin gives the image's corner in the picture, which may be negative.
  const int left = cursor.x - cursor.xhot - origin_x;
  const int top = cursor.y - cursor.yhot - origin_y;
  for (int cy = 0; cy < cursor.height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= height) continue;
    for (int cx = 0; cx < cursor.width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= width) continue;
      const std::uint32_t p = pixels[cy * cursor.width + cx];
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      std::uint8_t* d = bgra + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t s = (p >> (8 * c)) & 0xFF;
        // The colour already contains its alpha, so only the background is scaled. With a = 128, s
        // = 100 and d = 200 the result is 100 + 200 * 127 / 255 = 199. The limit of 255 keeps a
        // colour larger than its alpha from wrapping round.
        d[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, s + d[c] * (255 - a) / 255));
      }
    }
  }
}

// The refresh rate of the display showing the middle of the captured area
// (of the fastest one the area touches when none does); none without RandR
// 1.3 or when no display shows it.
std::optional<double> area_refresh_hz(xcb_connection_t* conn, xcb_window_t root, std::int32_t x, std::int32_t y,
                                      std::uint32_t width, std::uint32_t height) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id);
  if (!ext || !ext->present) return std::nullopt;
  XReply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 3), nullptr));
  if (!version || (version->major_version == 1 && version->minor_version < 3)) return std::nullopt;
  XReply<xcb_randr_get_screen_resources_current_reply_t> res(
      xcb_randr_get_screen_resources_current_reply(conn, xcb_randr_get_screen_resources_current(conn, root), nullptr));
  if (!res) return std::nullopt;
  // These arrays lie inside the reply, so res must outlive their use.
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res.get());
  const int mode_count = xcb_randr_get_screen_resources_current_modes_length(res.get());
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
  const int crtc_count = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
  const std::int64_t mid_x = std::int64_t{x} + width / 2;
  const std::int64_t mid_y = std::int64_t{y} + height / 2;
  std::optional<double> middle;
  std::optional<double> fastest;
  for (int i = 0; i < crtc_count; ++i) {
    XReply<xcb_randr_get_crtc_info_reply_t> crtc(
        xcb_randr_get_crtc_info_reply(conn, xcb_randr_get_crtc_info(conn, crtcs[i], res->config_timestamp), nullptr));
    // A controller without a mode is switched off and shows nothing.
    if (!crtc || crtc->mode == 0) continue;
    double rate = 0;
    for (int m = 0; m < mode_count; ++m) {
      if (modes[m].id != crtc->mode) continue;
      rate = mode_refresh_hz(modes[m].dot_clock, modes[m].htotal, modes[m].vtotal,
                             (modes[m].mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0,
                             (modes[m].mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0);
    }
    // A mode that is not listed or lacks its timings leaves the rate at 0 and must not count as a
    // display.
    if (rate <= 0) continue;
    const std::int64_t left = crtc->x, top = crtc->y;
    const std::int64_t right = left + crtc->width, bottom = top + crtc->height;
    if (right <= x || bottom <= y || left >= std::int64_t{x} + width || top >= std::int64_t{y} + height) continue;
    // Right and bottom edges are exclusive. For two 1920-wide displays side by side, captured
    // together, the middle is x = 1920 and belongs to the second one only. With mirrored displays
    // the first match wins.
    if (mid_x >= left && mid_x < right && mid_y >= top && mid_y < bottom && !middle) middle = rate;
    fastest = std::max(fastest.value_or(0), rate);
  }
  return middle ? middle : fastest;
}

// Start, stop and the destructor belong to the owner's thread; only the stop flag is shared with
// the running capture thread, under mu_. The remaining state is handed over by starting the thread
// and taken back by joining it.
class X11Backend final : public ScreenBackend {
 public:
  explicit X11Backend(std::optional<std::string> display) : display_(std::move(display)) {}
  // The thread uses this object's members, and destroying a joinable std::thread ends the process,
  // so it is stopped first.
  ~X11Backend() override { (void)stop(); }

  tr::base::Result<void, Failure> start(const CaptureConfig& config,
                                        std::shared_ptr<ScreenOutputHandler> handler) override {
    // A second start restarts the capture: the old thread must be gone before its connection and
    // buffers are replaced.
    if (thread_.joinable()) (void)stop();
    config_ = config;
    auto opened = open();
    if (!opened) {
      // A failed open may have got part of the way; close_display releases just what was set up.
      close_display();
      return opened;
    }
    // Cleared before the thread exists, or the flag of an earlier stop would end the new thread at
    // once.
    stop_requested_ = false;
    handler_ = std::move(handler);
    auto thread = tr::base::spawn_named(kCaptureThreadName, [this] { run(); });
    if (!thread) {
      handler_.reset();
      close_display();
      return tr::base::Err{Failure{Step::OutputRegister, thread.error()}};
    }
    thread_ = std::move(thread.value());
    return tr::base::ok_result;
  }

  std::optional<double> refresh_hz() const override { return refresh_hz_; }

  tr::base::Result<void, std::string> stop() override {
    if (thread_.joinable()) {
      {
        // Set under the lock, so that the thread cannot check the flag, miss the change and then
        // sleep through the notification.
        std::lock_guard lock(mu_);
        stop_requested_ = true;
      }
      cv_.notify_all();
      // Joined before the connection, the shared memory and the handler are released, because the
      // thread uses them until it returns. This also covers a thread that ended by itself after
      // losing the connection.
      thread_.join();
    }
    handler_.reset();
    close_display();
    return tr::base::ok_result;
  }

 private:
  // The order of the steps matters. The area gives the stride and the output size; the region set
  // up by setup_xfixes depends on that size and on damage being available; the trial grab needs
  // the shared memory or its absence settled. On failure the caller cleans up.
  tr::base::Result<void, Failure> open() {
    int screen_index = 0;
    conn_ = connect_display(display_, &screen_index);
    if (const int code = xcb_connection_has_error(conn_)) {
      return tr::base::Err{
          Failure{Step::Content,
                  tr::base::fill(tr::base::fill("cannot open display \"{}\" (xcb error {})", display_label(display_)),
                                 std::to_string(code))}};
    }
    const xcb_screen_t* screen = screen_at(conn_, screen_index);
    if (!screen || screen->width_in_pixels == 0 || screen->height_in_pixels == 0) {
      return tr::base::Err{Failure{Step::NoDisplay, {}}};
    }
    root_ = screen->root;
    width_ = screen->width_in_pixels;
    height_ = screen->height_in_pixels;
    origin_x_ = origin_y_ = 0;
    if (config_.region) {
      // Only the part of the chosen display that lies on the screen.
      const std::int64_t left = std::max<std::int64_t>(config_.region->x, 0);
      const std::int64_t top = std::max<std::int64_t>(config_.region->y, 0);
      const std::int64_t right =
          std::min<std::int64_t>(std::int64_t{config_.region->x} + config_.region->width, width_);
      const std::int64_t bottom =
          std::min<std::int64_t>(std::int64_t{config_.region->y} + config_.region->height, height_);
      if (right <= left || bottom <= top) return tr::base::Err{Failure{Step::NoDisplay, {}}};
      origin_x_ = static_cast<std::int16_t>(left);
      origin_y_ = static_cast<std::int16_t>(top);
      width_ = static_cast<std::uint16_t>(right - left);
      height_ = static_cast<std::uint16_t>(bottom - top);
    }

    const xcb_setup_t* setup = xcb_get_setup(conn_);
    int bits_per_pixel = 0;
    // Bits per pixel is the storage size and can exceed the depth: depth 24 is commonly stored in
    // 32 bits.
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
      if (it.data->depth == screen->root_depth) bits_per_pixel = it.data->bits_per_pixel;
    }
    // The blending and the conversion step through four bytes per pixel, lowest byte first, so
    // other layouts are refused before any picture is taken.
    if (bits_per_pixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
      return tr::base::Err{
          Failure{Step::Filter, tr::base::fill(tr::base::fill("unsupported pixel format: depth {} at {} bits per pixel",
                                                              std::to_string(screen->root_depth)),
                                               std::to_string(bits_per_pixel))}};
    }
    stride_ = std::size_t{width_} * 4;
    // The picture keeps the screen's shape inside the configured size.
    std::tie(out_width_, out_height_) = fit_capture_size(width_, height_, config_.width, config_.height);

    setup_damage();
    setup_xfixes();
    setup_shm();
    refresh_hz_ = area_refresh_hz(conn_, root_, origin_x_, origin_y_, width_, height_);

    auto pool = PixelBufferPool::create(out_width_, out_height_);
    if (!pool) {
      return tr::base::Err{Failure{Step::StreamCreate, "pixel buffer pool status " + std::to_string(pool.error())}};
    }
    pool_ = std::move(pool.value());
    // The height is known only now. Starting afresh also drops what was recorded about the buffers
    // of an earlier pool.
    changed_rows_ = ChangedRows(height_);

    // One picture up front: a server that refuses to hand out the screen
    // fails here rather than on the capture thread.
    std::string error;
    if (!grab(&error)) return tr::base::Err{Failure{Step::CaptureStart, error}};
    return tr::base::ok_result;
  }

  // Damage is optional: every early return leaves have_damage_ false, and the capture then takes a
  // picture on each pass.
  void setup_damage() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_damage_id);
    if (!ext || !ext->present) return;
    XReply<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
        conn_, xcb_damage_query_version(conn_, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr));
    if (!version) return;
    damage_ = xcb_generate_id(conn_);
    // At this report level the server sends an event when the damage goes from empty to non-empty,
    // and no more until it has been cleared. The loop must therefore subtract the damage before it
    // can count on another event.
    XReply<xcb_generic_error_t> error(
        xcb_request_check(conn_, xcb_damage_create_checked(conn_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
    if (error) return;
    // Extension events are numbered from a base the server assigns, so the number is known only at
    // run time.
    damage_event_ = ext->first_event + XCB_DAMAGE_NOTIFY;
    have_damage_ = true;
  }

  // XFIXES draws the cursor and holds the damaged rectangles (regions).
  void setup_xfixes() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_xfixes_id);
    if (!ext || !ext->present) return;
    XReply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 4, 0), nullptr));
    if (!version) return;
    // True only when the pointer is to be drawn as well; the region below is set up regardless of
    // that choice.
    have_xfixes_ = config_.show_cursor;
    // Damage rectangles only where pictures keep the screen's pixel grid.
    if (!have_damage_ || version->major_version < 2 || width_ != out_width_ || height_ != out_height_) return;
    region_ = xcb_generate_id(conn_);
    XReply<xcb_generic_error_t> error(
        xcb_request_check(conn_, xcb_xfixes_create_region_checked(conn_, region_, 0, nullptr)));
    have_region_ = !error;
  }

  // Clears the screen's damage; with a region, returns what it held, in
  // picture coordinates.
  std::vector<CaptureRegion> take_damage() {
    if (!have_region_) {
      // Clears everything without asking what it was. The server handles requests in order, so
      // this takes effect before a grab that is sent later.
      xcb_damage_subtract(conn_, damage_, XCB_NONE, XCB_NONE);
      return {};
    }
    // Moves the damage into region_ and empties it in one step, so nothing drawn in between is
    // lost.
    xcb_damage_subtract(conn_, damage_, XCB_NONE, region_);
    XReply<xcb_xfixes_fetch_region_reply_t> reply(
        xcb_xfixes_fetch_region_reply(conn_, xcb_xfixes_fetch_region(conn_, region_), nullptr));
    std::vector<CaptureRegion> rects;
    if (!reply) {
      // Unknown: the whole picture.
      rects.push_back(CaptureRegion{0, 0, width_, height_});
      return rects;
    }
    const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(reply.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
    // The rectangles are relative to the root window, hence the shift by the area's origin.
    for (int i = 0; i < count; ++i) add_clipped(rects, r[i].x - origin_x_, r[i].y - origin_y_, r[i].width, r[i].height);
    return rects;
  }

  // Adds the part of a rectangle that lies on the picture, widened to whole
  // 2x2 blocks: each block shares one chroma sample.
  void add_clipped(std::vector<CaptureRegion>& rects, std::int64_t x, std::int64_t y, std::int64_t w,
                   std::int64_t h) const {
    // Starts round down and ends round up to even numbers: x = 3 with w = 4 covers columns 3 to 6
    // and becomes [2,8). The end is then limited to the picture, and rectangles that fall outside
    // it are dropped.
    const std::int64_t left = std::max<std::int64_t>(x, 0) & ~std::int64_t{1};
    const std::int64_t top = std::max<std::int64_t>(y, 0) & ~std::int64_t{1};
    const std::int64_t right = std::min<std::int64_t>((x + w + 1) & ~std::int64_t{1}, width_);
    const std::int64_t bottom = std::min<std::int64_t>((y + h + 1) & ~std::int64_t{1}, height_);
    if (right <= left || bottom <= top) return;
    rects.push_back(CaptureRegion{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                                  static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)});
  }

  // Covers the same rectangle that blend_cursor draws into, so the pointer's pixels count as
  // changed.
  void add_cursor(std::vector<CaptureRegion>& rects, const xcb_xfixes_get_cursor_image_reply_t& cursor) const {
    add_clipped(rects, std::int64_t{cursor.x} - cursor.xhot - origin_x_,
                std::int64_t{cursor.y} - cursor.yhot - origin_y_, cursor.width, cursor.height);
  }

  // Shared memory spares sending each picture through the socket. Any failure here leaves
  // have_shm_ false, and grab falls back to ordinary image requests.
  void setup_shm() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_shm_id);
    if (!ext || !ext->present) return;
    shmid_ = shmget(IPC_PRIVATE, stride_ * height_, IPC_CREAT | 0600);
    if (shmid_ < 0) return;
    void* mem = shmat(shmid_, nullptr, 0);
    // shmat reports failure as -1 cast to a pointer, not as null.
    if (mem == reinterpret_cast<void*>(-1)) {
      shmctl(shmid_, IPC_RMID, nullptr);
      shmid_ = -1;
      return;
    }
    shm_ = static_cast<std::uint8_t*>(mem);
    seg_ = xcb_generate_id(conn_);
    // The checked request waits for the server's answer, so the server has attached the segment or
    // refused it, as one on another machine would, before the segment is marked for removal. The
    // last argument, 0, lets the server write to it.
    XReply<xcb_generic_error_t> error(
        xcb_request_check(conn_, xcb_shm_attach_checked(conn_, seg_, static_cast<std::uint32_t>(shmid_), 0)));
    // Marked for removal at once: the segment goes away with its last user,
    // even if this process dies.
    shmctl(shmid_, IPC_RMID, nullptr);
    if (error) {
      shmdt(shm_);
      shm_ = nullptr;
      shmid_ = -1;
      return;
    }
    have_shm_ = true;
  }

  // Leaves the screen's pixels in pixels_.
  bool grab(std::string* error_text) {
    xcb_generic_error_t* raw_error = nullptr;
    if (have_shm_) {
      XReply<xcb_shm_get_image_reply_t> reply(
          xcb_shm_get_image_reply(conn_,
                                  xcb_shm_get_image(conn_, root_, origin_x_, origin_y_, width_, height_, ~0u,
                                                    XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
                                  &raw_error));
      XReply<xcb_generic_error_t> error(raw_error);
      if (!reply) {
        *error_text = x_error_text(error.get());
        return false;
      }
      pixels_ = shm_;
      return true;
    }
    XReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, origin_x_, origin_y_, width_, height_, ~0u),
        &raw_error));
    XReply<xcb_generic_error_t> error(raw_error);
    if (!reply) {
      *error_text = x_error_text(error.get());
      return false;
    }
    const std::size_t size = stride_ * height_;
    // Checked before the copy, which would otherwise read past the end of a shorter reply.
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < size) {
      *error_text = "short image reply";
      return false;
    }
    // Copied because the reply is freed on return, while pixels_ is read and blended into
    // afterwards.
    copy_.assign(xcb_get_image_data(reply.get()), xcb_get_image_data(reply.get()) + size);
    pixels_ = copy_.data();
    return true;
  }

  // Waits for the next pass: the period's tick (the pointer is looked at on
  // every tick), or damage once a period has passed since the last grab, so
  // that a change is taken as soon as it is drawn instead of at the next
  // tick. `damaged` collects the damage events read meanwhile. False when
  // stop was asked for; the wait is bounded by the tick.
  bool wait_for_pass(std::chrono::steady_clock::time_point tick, std::chrono::steady_clock::time_point earliest_grab,
                     bool& damaged) {
    while (true) {
      // While waiting for a reply, xcb may already have moved events from the socket into its own
      // queue. Polling the descriptor would not report those, so the queue is emptied before each
      // wait.
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        // The top bit only marks events sent by another client and is masked off.
        if ((event->response_type & 0x7F) == damage_event_) damaged = true;
        std::free(event);
      }
      const auto now = std::chrono::steady_clock::now();
      // At 60 frames per second the period is 16666 us. Damage 10 ms after the last grab waits
      // about 6.7 ms more; damage 50 ms after it is due at once, even if the tick is still ahead.
      const auto due = damaged ? std::min(tick, std::max(earliest_grab, now)) : tick;
      // A broken connection would make poll return immediately, over and over. It takes the timed
      // wait below instead, and run then sees the error.
      if (!damaged && have_damage_ && !xcb_connection_has_error(conn_) && now < due) {
        // Bounded slices, so a stop is seen within a few milliseconds.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
        pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left, kStopCheckMs)));
        std::lock_guard lock(mu_);
        if (stop_requested_) return false;
        continue;
      }
      // Nothing more is to be learnt from the socket, so this sleeps until the due time or a stop.
      // The flag is checked even when the time has already passed, so a late loop can still be
      // stopped.
      std::unique_lock lock(mu_);
      return !cv_.wait_until(lock, due, [this] { return stop_requested_; });
    }
  }

  void run() {
    const std::uint64_t period_us = config_.fps ? 1'000'000u / config_.fps : kUnlimitedPollUs;
    const auto period = std::chrono::microseconds(period_us);
    auto next = std::chrono::steady_clock::now();
    // Set one period back, so the first picture is due immediately.
    auto last_grab = next - period;
    bool first = true;
    // Damage cleared after the previous grab: drawn during or after it, so
    // part of this picture's change and maybe not yet in the last picture.
    std::vector<CaptureRegion> after_grab;
    bool after_grab_pending = false;
    // What changed since the last picture handed out (grabs that failed
    // carry theirs forward).
    std::vector<CaptureRegion> carried;
    std::uint32_t cursor_serial = 0;
    int cursor_x = -1, cursor_y = -1;
    XReply<xcb_xfixes_get_cursor_image_reply_t> last_cursor;
    while (true) {
      // Without damage reports nothing tells whether the screen changed, so every pass counts as
      // changed.
      bool changed = first || !have_damage_ || after_grab_pending;
      if (!wait_for_pass(next, last_grab + period, changed)) break;
      // After a delay the schedule restarts from now; missed ticks are not made up in a burst.
      next = std::max(next + period, std::chrono::steady_clock::now());
      if (xcb_connection_has_error(conn_)) break;
      // Picks up events that arrived during the timed wait, which does not read the socket.
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        if ((event->response_type & 0x7F) == damage_event_) changed = true;
        std::free(event);
      }
      XReply<xcb_xfixes_get_cursor_image_reply_t> cursor;
      if (have_xfixes_) {
        cursor.reset(xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), nullptr));
        // Moving the pointer or changing its shape does not damage the screen, so it is compared
        // on each pass. Position and serial are remembered here even if the grab then fails.
        if (cursor && (cursor->x != cursor_x || cursor->y != cursor_y || cursor->cursor_serial != cursor_serial)) {
          changed = true;
          cursor_x = cursor->x;
          cursor_y = cursor->y;
          cursor_serial = cursor->cursor_serial;
        }
      }
      // A still screen with a still pointer produces no picture.
      if (!changed) continue;
      // Cleared before the picture is taken, so drawing during the grab
      // makes the next pass take another.
      if (have_damage_) {
        std::vector<CaptureRegion> before = take_damage();
        carried.insert(carried.end(), before.begin(), before.end());
      }
      carried.insert(carried.end(), after_grab.begin(), after_grab.end());
      after_grab.clear();
      std::string error;
      // Taken before the grab, so the time the grab needs counts towards the period and does not
      // lower the rate.
      last_grab = std::chrono::steady_clock::now();
      // The tick follows the grab: the next one a whole period after it.
      next = last_grab + period;
      if (!grab(&error)) continue;
      if (have_region_) {
        // Drawn while the picture was taken: in this picture, in the next
        // one's damage, and no new damage event will announce it.
        after_grab = take_damage();
        after_grab_pending = !after_grab.empty();
        carried.insert(carried.end(), after_grab.begin(), after_grab.end());
      }
      if (cursor) {
        // Drawn into the grabbed pixels, not into the pool's buffer, so the changed rows are
        // converted with the pointer already in them.
        blend_cursor(pixels_, stride_, width_, height_, origin_x_, origin_y_, *cursor,
                     xcb_xfixes_get_cursor_image_cursor_image(cursor.get()));
        add_cursor(carried, *cursor);
      }
      // The place where the pointer was in the last picture must be redone too, or a copy of it
      // would stay behind in the reused buffer.
      if (last_cursor) add_cursor(carried, *last_cursor);
      auto buffer = pool_->take();
      // The changes stay in carried, and first stays set if nothing has gone out yet, so a later
      // picture still accounts for them.
      if (!buffer) continue;
      if (have_region_) {
        // Straight into the buffer that goes out: the rows that changed
        // since it last went out (the grab always holds the whole screen).
        PixelBuffer& out = *buffer.value();
        // Called once for each picture and only after a buffer has been obtained, since it records
        // that this buffer now holds the picture. The rows start even, as bgra_to_nv12_rows
        // requires, because add_clipped rounds them.
        for (const auto& [top, bottom] : changed_rows_.next(&out, first ? nullptr : &carried)) {
          tr::capture::bgra_to_nv12_rows(pixels_, stride_, width_, height_, top, bottom, out);
        }
      } else if (!converter_.convert(pixels_, stride_, width_, height_, *buffer.value())) {
        continue;
      }
      std::optional<std::vector<CaptureRegion>> damage;
      // Left empty for the first picture and for scaled ones, which tells the consumer that any
      // part may have changed.
      if (have_region_ && !first) damage = std::move(carried);
      first = false;
      // A moved-from vector has no guaranteed content, so it is cleared before it collects the
      // next changes.
      carried.clear();
      last_cursor = std::move(cursor);
      handler_->on_sample(ScreenSample{true, SampleStatus::Complete, std::move(buffer.value()),
                                       static_cast<std::int64_t>(tr::base::uptime_us()), kMicrosecondTimescale,
                                       std::move(damage)});
    }
    // A lost connection closes the channel, so the consumer sees the source stop.
    handler_.reset();
  }

  // Works from any state, including a half-finished open and a repeated call: the flags tell which
  // server objects exist, and everything released is reset. It must not run while the capture
  // thread does.
  void close_display() {
    if (conn_) {
      if (have_region_) xcb_xfixes_destroy_region(conn_, region_);
      if (have_damage_) xcb_damage_destroy(conn_, damage_);
      if (have_shm_) xcb_shm_detach(conn_, seg_);
      xcb_flush(conn_);
      xcb_disconnect(conn_);
      conn_ = nullptr;
    }
    // Detaching the last user frees the segment, which was marked for removal when it was set up.
    if (shm_) shmdt(shm_);
    shm_ = nullptr;
    shmid_ = -1;
    have_damage_ = have_shm_ = have_xfixes_ = have_region_ = false;
    pool_.reset();
    // Buffers are known by address, and a later pool may reuse an address for a buffer with other
    // content.
    changed_rows_.reset();
    copy_.clear();
    pixels_ = nullptr;
  }

  std::optional<std::string> display_;
  CaptureConfig config_;
  std::optional<double> refresh_hz_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  // Size of the captured area, which is smaller than the screen when a region is set.
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::uint32_t out_width_ = 0;  // the pictures' size
  std::uint32_t out_height_ = 0;
  std::int16_t origin_x_ = 0;
  std::int16_t origin_y_ = 0;
  // Bytes per row of the grabbed pixels: four for each pixel, without padding.
  std::size_t stride_ = 0;
  bool have_damage_ = false;
  std::uint8_t damage_event_ = 0;
  xcb_damage_damage_t damage_ = 0;
  bool have_xfixes_ = false;
  bool have_region_ = false;
  xcb_xfixes_region_t region_ = 0;
  bool have_shm_ = false;
  xcb_shm_seg_t seg_ = 0;
  int shmid_ = -1;
  std::uint8_t* shm_ = nullptr;
  // Holds the grabbed pixels when there is no shared memory.
  std::vector<std::uint8_t> copy_;
  // Points into shm_ or copy_ and owns nothing.
  std::uint8_t* pixels_ = nullptr;
  std::shared_ptr<PixelBufferPool> pool_;
  // Rows each pool buffer lacks, when damage tells which rows changed.
  ChangedRows changed_rows_{0};
  Nv12Converter converter_;

  // Guards stop_requested_ only.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_requested_ = false;
  std::thread thread_;
  std::shared_ptr<ScreenOutputHandler> handler_;
};

}  // namespace

// Tries the real operation, reading one pixel of the root window, because a server can accept the
// connection and still refuse its image. The connection is its own and is closed again, also when
// it failed to open.
bool x11_capture_permitted(const std::optional<std::string>& display) {
  int screen_index = 0;
  xcb_connection_t* conn = connect_display(display, &screen_index);
  bool permitted = false;
  if (!xcb_connection_has_error(conn)) {
    if (const xcb_screen_t* screen = screen_at(conn, screen_index)) {
      xcb_generic_error_t* raw_error = nullptr;
      XReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
          conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, 1, 1, ~0u), &raw_error));
      XReply<xcb_generic_error_t> error(raw_error);
      permitted = reply != nullptr;
    }
  }
  xcb_disconnect(conn);
  return permitted;
}

// Does not connect yet; the display is opened by start.
std::unique_ptr<ScreenBackend> make_x11_backend(std::optional<std::string> display) {
  return std::make_unique<X11Backend>(std::move(display));
}

}  // namespace tr::capture
