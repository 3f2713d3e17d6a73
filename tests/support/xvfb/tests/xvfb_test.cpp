// The X server fixture against servers that fail or stall the way they do on
// a busy machine (an "Xvfb" first on PATH that misbehaves for its first tries
// and then runs the real one), and its growable server: Xorg starting at the
// asked size, growing as virtual displays need, and saying why it did not
// start.

#include "tr/testsupport/xvfb.hpp"

#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tr/testsupport/fork_watch.hpp"
#include "tr/testsupport/misbehaving_program.hpp"

namespace tr::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(XvfbFixture, TriesAgainUntilAServerReportsItsDisplayAndSaysWhyEachTryFailed) {
  check_misbehaved_starts(
      "Xvfb",
      {
          {"a server that finds its display taken once",
           {3, 10s},
           1,
           "echo '(EE) Fatal server error: Server is already active for display 0' >&2; exit 1",
           true,
           ""},
          {"a server that stalls once", {3, 10s}, 1, "exec sleep 600", true, ""},
          {"a server that writes no number", {3, 10s}, 1, "echo garbage >&$2; exec sleep 600", true, ""},
          {"a server that never starts",
           {3, 10s},
           3,
           "echo '(EE) no screens found' >&2; exit 1",
           false,
           "try 3 of 3: it ended (exit status 1) before it reported a display; it printed:\n(EE) no screens found"},
          {"a server that always stalls",
           {2, 2s},
           2,
           "echo 'still starting' >&2; exec sleep 600",
           false,
           "try 2 of 2: it reported no display within 2000 ms; it printed:\nstill starting"},
      },
      [](StartTries tries, std::string& why) {
        auto server = Xvfb::start(64, 64, &why, tries);
        return server != nullptr && server->display().rfind(':', 0) == 0;
      });
}

TEST(XvfbFixture, StartsTheServerWithoutRunningThisProcessesCodeInTheChild) {
  if (program_path("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  // In a threaded test process such a child can hang on a lock another
  // thread held, and its server never starts.
  ForkWatch forks;
  ASSERT_TRUE(forks.ok());
  std::string why;
  auto server = Xvfb::start(64, 64, &why);
  ASSERT_NE(server, nullptr) << why;
  EXPECT_FALSE(forks.seen()) << "the child ran this process's code after a fork()";
}

// The root window's size, or 0x0 when the display does not answer.
struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Size& s) { return out << s.width << "x" << s.height; }

Size root_size(xcb_connection_t* c) {
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, s->root), nullptr);
  const Size size = g ? Size{g->width, g->height} : Size{};
  std::free(g);
  return size;
}

TEST(XvfbFixture, AGrowableServerStartsAtTheAskedSizeAndGrowsThroughRandR) {
  if (program_path("Xorg").empty()) GTEST_SKIP() << "Xorg is not installed (scripts/setup installs it)";
  struct Case {
    const char* what;
    Size asked;
    Size grown;  // as virtual displays grow it: wider, and taller than it was
  };
  const Case cases[] = {
      {"a size whose built-in mode Xorg refuses with its blanking", {1280, 720}, {1280 + 640 + 1920 + 800, 1080}},
      {"a size with no built-in mode", {1366, 768}, {1366 + 3840, 2160}},
      {"a size whose 60 Hz clock is past the driver's, grown to all the room it has",
       {3840, 2160},
       {Xvfb::kGrowableMaxWidth, Xvfb::kGrowableMaxHeight}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    auto server = Xvfb::start_growable(c.asked.width, c.asked.height, &why);
    ASSERT_NE(server, nullptr) << why;
    xcb_connection_t* conn = xcb_connect(server->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(conn), 0);
    EXPECT_EQ(root_size(conn), c.asked);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_randr_get_screen_size_range_reply_t* range =
        xcb_randr_get_screen_size_range_reply(conn, xcb_randr_get_screen_size_range(conn, root), nullptr);
    ASSERT_NE(range, nullptr);
    EXPECT_GE(range->max_width, Xvfb::kGrowableMaxWidth);
    EXPECT_GE(range->max_height, Xvfb::kGrowableMaxHeight);
    std::free(range);
    xcb_generic_error_t* error = xcb_request_check(
        conn, xcb_randr_set_screen_size_checked(conn, root, static_cast<std::uint16_t>(c.grown.width),
                                                static_cast<std::uint16_t>(c.grown.height), 300, 200));
    EXPECT_EQ(error, nullptr) << "to " << c.grown;
    std::free(error);
    EXPECT_EQ(root_size(conn), c.grown);
    xcb_disconnect(conn);
  }
}

TEST(XvfbFixture, AGrowableServerThatCannotStartSaysWhy) {
  if (program_path("Xorg").empty()) GTEST_SKIP() << "Xorg is not installed (scripts/setup installs it)";
  struct Case {
    const char* what;
    Size asked;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      // Xorg ends, and only its log says why.
      {"wider than the driver's screens",
       {40000, 1000},
       {"Xorg, try 1 of 1: it ended (exit status 1) before it reported a display", "its log's errors:\n",
        "(EE) DUMMY(0): Virtual width (40000) is too large for the hardware (max 32767)"}},
      // Xorg would start at a size of its own choosing.
      {"no size", {0, 720}, {"Xorg: no screen is 0x720"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_EQ(Xvfb::start_growable(c.asked.width, c.asked.height, &why, {1, std::chrono::seconds(40)}), nullptr);
    for (const std::string& told : c.told) EXPECT_NE(why.find(told), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace tr::testsupport
