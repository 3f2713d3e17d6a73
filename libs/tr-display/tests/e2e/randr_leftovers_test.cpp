// Virtual displays that outlive the program that made them: on an Xorg
// (whose screen grows as virtual displays are added, as a desktop's does),
// other processes make virtual displays through the same code the program
// uses, one of them is killed outright, and a new start removes what the
// dead one left and gives its room back, leaving a living one's alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tr/display/virtual_display.hpp"
#include "e2e/x_reply.hpp"
#include "tr/testsupport/xvfb.hpp"

namespace tr::display {
namespace {

using testsupport::Xvfb;

using testing::Reply;

struct Monitor {
  std::string name;
  int x = 0, width = 0, height = 0;
};
struct Screen {
  int width = 0, height = 0;
  std::vector<Monitor> ours;  // the monitors named as the program names its own
};

Screen look(const std::string& display) {
  Screen out;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, s->root), nullptr));
  if (g) out = {g->width, g->height, {}};
  Reply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, s->root, 0), nullptr));
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); monitors && it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, it.data->name), nullptr));
    std::string text(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
    if (text.starts_with("TOVAK-VIRTUAL-")) out.ours.push_back({text, it.data->x, it.data->width, it.data->height});
  }
  xcb_disconnect(c);
  return out;
}

// Another process that makes virtual displays of these sizes and then waits
// to be killed; it answers once they are all there.
struct Maker {
  pid_t pid = -1;
  ~Maker() { stop(); }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};
bool start_maker(Maker& maker, const std::string& display, const std::vector<VirtualSize>& sizes) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  maker.pid = fork();
  if (maker.pid == 0) {
    close(ready[0]);
    auto platform = make_randr_virtual_platform(display);
    std::vector<std::unique_ptr<VirtualMonitor>> made;
    for (const auto& size : sizes) {
      auto m = platform->create(size);
      if (!m) _exit(1);
      made.push_back(std::move(*m));
    }
    const char ok = 'k';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char answer = 0;
  const bool ok = maker.pid > 0 && read(ready[0], &answer, 1) == 1 && answer == 'k';
  close(ready[0]);
  return ok;
}

TEST(RandrLeftovers, WhatADeadProgramLeftGoesAtTheNextStartAndALivingOnesStays) {
  std::string why;
  auto server = Xvfb::start_growable(1280, 1024, &why);
  ASSERT_NE(server, nullptr) << why;
  const std::string& display = server->display();
  ASSERT_TRUE(make_randr_virtual_platform(display)->supported());

  Maker living, dying;
  ASSERT_TRUE(start_maker(living, display, {{640, 480, 60}}));
  ASSERT_TRUE(start_maker(dying, display, {{1920, 1080, 60}, {800, 600, 60}}));
  Screen before = look(display);
  EXPECT_EQ(before.width, 1280 + 640 + 1920 + 800);
  EXPECT_EQ(before.height, 1080);
  ASSERT_EQ(before.ours.size(), 3u);

  // Killed outright, as a crash or the OOM killer would: nothing of it runs.
  dying.stop();
  Screen left = look(display);
  EXPECT_EQ(left.ours.size(), 3u) << "the X server keeps a monitor after its maker is gone";
  EXPECT_EQ(left.width, before.width);

  // A new start.
  EXPECT_EQ(make_randr_virtual_platform(display)->remove_abandoned(), 2u);
  Screen after = look(display);
  ASSERT_EQ(after.ours.size(), 1u);
  EXPECT_EQ(after.ours[0].x, 1280) << "the living process's display stays where it was";
  EXPECT_EQ(after.ours[0].width, 640);
  EXPECT_EQ(after.width, 1280 + 640);
  EXPECT_EQ(after.height, 1024) << "the screen is back to its size with the living one's room";
  EXPECT_EQ(make_randr_virtual_platform(display)->remove_abandoned(), 0u) << "a living maker's display stays";

  // The last maker dies too; the next display made clears what it left first
  // and takes its room.
  living.stop();
  auto platform = make_randr_virtual_platform(display);
  auto made = platform->create({800, 600, 60});
  ASSERT_TRUE(made) << made.error();
  Screen mine = look(display);
  ASSERT_EQ(mine.ours.size(), 1u);
  EXPECT_EQ(mine.ours[0].x, 1280);
  EXPECT_EQ(mine.width, 1280 + 800);
  made->reset();
  Screen end = look(display);
  EXPECT_TRUE(end.ours.empty());
  EXPECT_EQ(end.width, 1280);
  EXPECT_EQ(end.height, 1024);
}

}  // namespace
}  // namespace tr::display
