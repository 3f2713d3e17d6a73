// Displays and virtual displays against a real X server: an Xvfb whose
// framebuffer may grow to 3840x2160 but starts with one 1280x720 display at
// 60 Hz, so a virtual display has room to the right.
//
// Xvfb has one output and one CRTC, so mirrors, built-in panels and several
// physical displays are shown by the table tests on plain records instead.

#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "tr/display/display_list.hpp"
#include "tr/display/virtual_display.hpp"
#include "e2e/x_reply.hpp"
#include "tr/testsupport/xvfb.hpp"

namespace tr::display {
namespace {

using namespace std::chrono_literals;
using testsupport::Xvfb;

using testing::Reply;

struct Screen {
  std::uint16_t width = 0, height = 0;
};

// Opens a connection of its own on each call, so the answer is the server's present root window
// size and nothing remembered by the code under test. A failed geometry request gives 0x0, which
// matches no size expected below.
Screen screen_size(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, s->root), nullptr));
  Screen out{g ? g->width : std::uint16_t{0}, g ? g->height : std::uint16_t{0}};
  xcb_disconnect(c);
  return out;
}

// Puts the only output on a 1280x720 60 Hz mode and shrinks the framebuffer to it.
bool use_small_mode(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns a connection object even when it fails, so the error state has to be asked
  // for; a null check would not notice.
  if (xcb_connection_has_error(c)) return false;
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // RandR expects a client to announce the version it speaks before it relies on that version's
  // requests. Monitors came with 1.5.
  Reply<xcb_randr_query_version_reply_t> v(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  Reply<xcb_randr_get_screen_resources_current_reply_t> res(
      xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, s->root), nullptr));
  // The first output and the first CRTC are read by index below, so both lists must have at least
  // one entry.
  bool ok = v && res && xcb_randr_get_screen_resources_current_outputs_length(res.get()) > 0 &&
            xcb_randr_get_screen_resources_current_crtcs_length(res.get()) > 0;
  if (ok) {
    const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(res.get())[0];
    const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(res.get())[0];
    static const char kName[] = "1280x720";
    xcb_randr_mode_info_t info{};
    info.width = 1280;
    info.height = 720;
    // The refresh rate is not stored in a mode but follows from its timings: 74,250,000 / (1650 x
    // 750) = 60.0 exactly, which the listing test relies on.
    info.dot_clock = 74'250'000;
    info.hsync_start = 1390;
    info.hsync_end = 1430;
    info.htotal = 1650;
    info.vsync_start = 725;
    info.vsync_end = 730;
    info.vtotal = 750;
    // The length leaves out the terminating zero, as X strings are counted: 8 for "1280x720".
    info.name_len = sizeof kName - 1;
    Reply<xcb_randr_create_mode_reply_t> mode(
        xcb_randr_create_mode_reply(c, xcb_randr_create_mode(c, s->root, info, sizeof kName - 1, kName), nullptr));
    ok = mode != nullptr;
    if (ok) {
      // xcb_request_check waits for the server and returns null or an error to be freed; std::free
      // accepts both. The result is not looked at, because a mode the output lacks makes the CRTC
      // request below fail.
      std::free(xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, mode->mode)));
      Reply<xcb_randr_set_crtc_config_reply_t> set(xcb_randr_set_crtc_config_reply(
          c,
          xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, res->config_timestamp, 0, 0, mode->mode,
                                    XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
          nullptr));
      // A reply alone does not mean the mode was set: the server also replies when it turns the
      // request down, for instance over an outdated timestamp, and says so only in the status.
      ok = set && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
      // This has to follow the CRTC change. The server refuses a screen size that does not contain
      // the active CRTCs, so shrinking while the 3840x2160 mode was still on would fail. The last
      // two numbers are millimetres, about 96 dots per inch: 1280 / 96 x 25.4 is roughly 338.
      xcb_generic_error_t* e = xcb_request_check(c, xcb_randr_set_screen_size_checked(c, s->root, 1280, 720, 338, 190));
      ok = ok && e == nullptr;
      std::free(e);
    }
  }
  xcb_disconnect(c);
  return ok;
}

// One server serves the whole suite, because starting it is slow compared with a test. A test must
// therefore leave the screen as it found it, 1280x720 with no virtual display, or the positions
// and counts expected by the next one are wrong.
class RandrDisplays : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = Xvfb::start(3840, 2160).release();
    // A server that cannot be put in the small mode is treated like one that did not start.
    // Assertions do not stop a suite's set-up cleanly, so the failure is kept as a null pointer
    // and reported by SetUp.
    if (server_ && !use_small_mode(server_->display())) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so the bodies can use server_ without
  // checking it.
  void SetUp() override { ASSERT_NE(server_, nullptr) << "Xvfb with RandR did not start"; }
  static Xvfb* server_;
};
Xvfb* RandrDisplays::server_ = nullptr;

TEST_F(RandrDisplays, ListsTheDisplayWithItsModes) {
  auto enumerator = make_randr_enumerator(server_->display());
  auto list = list_displays(*enumerator);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const DisplayInfo& d = (*list)[0];
  EXPECT_EQ(d.name, "Display 1280x720 (main)");
  EXPECT_EQ(d.bounds, (DisplayBounds{0, 0, 1280, 720}));
  EXPECT_EQ(d.pixel_width, 1280u);
  EXPECT_DOUBLE_EQ(d.refresh_hz, 60.0) << "dot clock / (htotal x vtotal)";
  EXPECT_DOUBLE_EQ(d.scale, 1.0);
  EXPECT_TRUE(d.primary);
  EXPECT_FALSE(d.builtin);
  // The number in the id is chosen by the server, so only its form is checked.
  ASSERT_TRUE(parse_display_id(d.id));
  // One mode is the 3840x2160 the server started with, the other the one use_small_mode added.
  ASSERT_EQ(d.modes.size(), 2u);
  EXPECT_EQ(d.modes[0].pixel_width, 3840u) << "largest first";
  EXPECT_EQ(d.modes[1], (DisplayMode{60.0, 1280, 720, 1280, 720}));
}

TEST_F(RandrDisplays, NoServerIsAClearError) {
  auto enumerator = make_randr_enumerator(":4095");
  auto list = list_displays(*enumerator);
  ASSERT_FALSE(list);
  // rfind with position 0 is a "starts with" check; the rest of the message is left open.
  EXPECT_EQ(list.error().message().rfind("cannot open X display \":4095\"", 0), 0u) << list.error().message();
}

// What the support answer says is true of the X server it names: one that
// makes virtual displays (and has made one) gives no reason against them;
// where no X server answers, the reason is that one, not a missing RandR.
TEST_F(RandrDisplays, TheSupportAnswerSaysWhatIsTrueOfTheServer) {
  auto platform = make_randr_virtual_platform(server_->display());
  EXPECT_EQ(base::dump_json(virtual_support_json(platform->supported())), R"({"supported":true,"reason":null})");
  auto enumerator = make_randr_enumerator(server_->display());
  // The first two members are plain pointers, so the enumerator and the platform must outlive the
  // env.
  VirtualDisplayEnv env{enumerator.get(), platform.get(), make_screensaver_keeper(server_->display())};
  std::vector<VirtualDisplayHandle> handles;
  auto made = create_virtual_display(env, handles, 800, 600, 60);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(base::dump_json(virtual_support_json(platform->supported())), R"({"supported":true,"reason":null})")
      << "with a virtual display made";
  // Gives the virtual display up before the test ends, so that the shared server is back to its
  // single display.
  handles.clear();

  const base::Json none = virtual_support_json(make_randr_virtual_platform(":4095")->supported());
  EXPECT_EQ(none["supported"], false);
  EXPECT_EQ(none["reason"].get<std::string>().rfind("cannot open X display \":4095\"", 0), 0u) << none.dump();
}

TEST_F(RandrDisplays, VirtualDisplayIsAddedAndRemoved) {
  auto enumerator = make_randr_enumerator(server_->display());
  auto platform = make_randr_virtual_platform(server_->display());
  auto keeper = make_screensaver_keeper(server_->display());
  ASSERT_TRUE(platform->supported());
  VirtualDisplayEnv env{enumerator.get(), platform.get(), keeper};
  std::vector<VirtualDisplayHandle> handles;

  auto made = create_virtual_display(env, handles, 1001, 601, 30);
  ASSERT_TRUE(made) << made.error().message();
  // Odd sizes are rounded down to even ones: 1001x601 becomes 1000x600, and the bounds, the name
  // and the capture region agree on it.
  EXPECT_EQ(made->name, "Virtual 1000x600");
  EXPECT_TRUE(made->is_virtual);
  EXPECT_EQ(made->bounds, (DisplayBounds{1280, 0, 1000, 600})) << "to the right of the desktop";
  EXPECT_DOUBLE_EQ(made->refresh_hz, 30);
  EXPECT_NE(handles.at(0).assertion_id(), 0u) << "the screen saver hold was taken";
  // The framebuffer grows only as far as needed: 1280 + 1000 = 2280 in width, while 600 fits
  // within the 720 there already is.
  EXPECT_EQ(screen_size(server_->display()).width, 2280);
  EXPECT_EQ(screen_size(server_->display()).height, 720);

  auto list = list_displays(*enumerator);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].id, made->id);
  auto region = capture_region_of(*enumerator, made->id);
  ASSERT_TRUE(region);
  EXPECT_EQ(*region, (capture::CaptureRegion{1280, 0, 1000, 600})) << "what the screen source crops to";

  auto second = create_virtual_display(env, handles, 640, 900, 60);
  ASSERT_TRUE(second) << second.error().message();
  // The second display starts at the right edge of the first, 1280 + 1000. It is taller than the
  // desktop, so this time the height grows too, from 720 to 900.
  EXPECT_EQ(second->bounds, (DisplayBounds{2280, 0, 640, 900}));
  EXPECT_EQ(screen_size(server_->display()).height, 900);

  remove_virtual_display(handles, made->id);
  list = list_displays(*enumerator);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].id, second->id) << "the other virtual display stays";
  // Removing the first display leaves a gap from 1280 to 2280; the second is not moved into it, so
  // the width must stay 2280 + 640 = 2920. Shrinking here would cut off a display still in use.
  EXPECT_EQ(screen_size(server_->display()).width, 2920) << "the second display's region is kept";

  remove_virtual_display(handles, second->id);
  list = list_displays(*enumerator);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(screen_size(server_->display()).width, 1280) << "the framebuffer is given back";
  EXPECT_EQ(screen_size(server_->display()).height, 720);
}

TEST_F(RandrDisplays, TooLargeForTheFramebufferIsRefused) {
  auto enumerator = make_randr_enumerator(server_->display());
  auto platform = make_randr_virtual_platform(server_->display());
  VirtualDisplayEnv env{enumerator.get(), platform.get(), nullptr};
  std::vector<VirtualDisplayHandle> handles;
  // The size needed includes the desktop to the left: 1280 + 7680 = 8960 wide and 4320 high,
  // against a largest size of 3840x2160.
  auto made = create_virtual_display(env, handles, 7680, 4320, 60);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "virtual display was not created (the X screen cannot grow to 8960x4320; its largest size is 3840x2160)");
  // A refused display must leave nothing behind, neither a handle nor a partly grown framebuffer.
  EXPECT_TRUE(handles.empty());
  EXPECT_EQ(screen_size(server_->display()).width, 1280);
}

}  // namespace
}  // namespace tr::display
