/*
 * Checks the text form of file lists and the X11 clipboard that carries them. Parsing and
 * formatting are tested as plain functions. The backend then runs against a private Xvfb server,
 * with xclip as the other program: first as the owner the backend reads from, later as the reader
 * of what the backend owns. DISPLAY has to name that server before make_x11_clipboard and before
 * xclip runs, so the EnvVar comes first in each test.
 */
#include "tr/cliphandoff/clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/threads.hpp"
#include "tr/testsupport/eventually.hpp"
#include "tr/testsupport/xvfb.hpp"

namespace tr::cliphandoff {
namespace {

TEST(UriList, ParseCases) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"crlf lines", "file:///a/b.txt\r\nfile:///c\r\n", {"/a/b.txt", "/c"}},
      {"no final newline", "file:///a", {"/a"}},
      {"escapes", "file:///dir/my%20file%23.txt", {"/dir/my file#.txt"}},
      {"localhost host", "file://localhost/x", {"/x"}},
      {"other host refused", "file://server/x", {}},
      {"comments and other schemes", "# note\nhttp://example.com/x\nFILE:///y\n", {"/y"}},
      {"gnome form", "copy\nfile:///a\nfile:///b", {"/a", "/b"}},
      {"gnome cut", "cut\nfile:///a", {"/a"}},
      {"bad escape", "file:///a%2", {}},
      {"NUL escape refused", "file:///a%00b", {}},
      {"raw control byte refused", "file:///a\x01b\nfile:///c", {"/c"}},
      {"plain text", "hello world", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uri_list(c.text), c.paths) << c.what;
}

TEST(UriList, FormatRoundTrips) {
  const std::vector<std::string> paths = {"/home/u/a b.txt", "/tmp/\u00e9t\u00e9%#?.pdf", "/x"};
  const auto text = format_uri_list(paths);
  // The 28 bytes are the 24 of the first URI, its CRLF and the "fi" of the second, so both the
  // escaping of the space and the line separator are pinned.
  EXPECT_EQ(text.substr(0, 28), "file:///home/u/a%20b.txt\r\nfi");
  EXPECT_EQ(parse_uri_list(text), paths);
}

// make_x11_clipboard itself reports nothing about the missing display; the error comes from the
// read and again from the write, with the same text.
TEST(X11Clipboard, NoDisplayIsABackendError) {
  testsupport::EnvVar display("DISPLAY", nullptr);
  auto clip = make_x11_clipboard();
  const std::string text =
      "clipboard backend: The selected clipboard is not supported with the current system configuration.";
  auto r = clip->read_file_paths();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), text);
  auto w = clip->write_file_paths({"/x"});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), text);
}

std::string xclip_out(const char* target) {
  // The 2>&1 puts xclip's complaint into the result, so a clipboard without this target gives text
  // that differs from the expected list instead of stopping the caller.
  const std::string cmd = std::string("xclip -selection clipboard -t ") + target + " -o 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Runs xclip with `input` on its standard input; xclip stays behind as the
// clipboard's owner until another owner takes over or the display goes.
void xclip_in(const char* target, const std::string& input) {
  const std::string cmd = std::string("xclip -selection clipboard -t ") + target + " -i 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  std::fwrite(input.data(), 1, input.size(), p);
  // pclose closes the pipe, which gives xclip its end of input, and then waits for the exit
  // status. Without it the list would never be complete.
  ASSERT_EQ(::pclose(p), 0);
  // xclip serves from a child it forks; wait until that child owns the clipboard.
  ASSERT_TRUE(testsupport::eventually([&] { return xclip_out(target) == input; }))
      << "xclip's child never came to own the clipboard";
}

TEST(X11Clipboard, ReadsAndWritesFileListsOnAVirtualDisplay) {
  if (::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed";
  auto xvfb = testsupport::Xvfb::start(64, 64);
  ASSERT_NE(xvfb, nullptr);
  testsupport::EnvVar display("DISPLAY", xvfb->display().c_str());
  auto clip = make_x11_clipboard(std::chrono::seconds(5));

  // This read must come before the first xclip_in. A clipboard without an owner counts as success
  // with an empty list, not as an error.
  auto empty = clip->read_file_paths();
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->empty()) << "nobody owns the clipboard yet";

  struct Case {
    const char* what;
    const char* target;
    std::string input;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"uri list", "text/uri-list", "file:///tmp/a.txt\r\nfile:///tmp/b%20c.txt\r\n", {"/tmp/a.txt", "/tmp/b c.txt"}},
      {"gnome fallback", "x-special/gnome-copied-files", "copy\nfile:///tmp/g.txt", {"/tmp/g.txt"}},
      {"text only", "UTF8_STRING", "just words", {}},
      {"large list (incremental transfer)", "text/uri-list",
       [] {
         // The 3000 lines of 46 to 49 bytes come to 145,890 bytes, and the comparison below wants
         // every path back in order.
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "file:///tmp/some/long/folder/name/file-" + std::to_string(i) + ".bin\r\n";
         return s;
       }(),
       [] {
         std::vector<std::string> v;
         for (int i = 0; i < 3000; ++i) v.push_back("/tmp/some/long/folder/name/file-" + std::to_string(i) + ".bin");
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An ASSERT inside xclip_in returns only from that helper; this wrapper ends the test too, so
    // the read never runs against the previous case's clipboard.
    ASSERT_NO_FATAL_FAILURE(xclip_in(c.target, c.input));
    auto r = clip->read_file_paths();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.paths);
  }

  const std::vector<std::string> written = {"/home/u/Downloads/Tovak Remote/a (2).txt", "/x/y"};
  auto w = clip->write_file_paths(written);
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(xclip_out("text/uri-list"), format_uri_list(written));
  // One write serves both targets. This one starts with a "copy" line and has bare LF between URIs
  // and none at the end; the parentheses are escaped as %28 and %29.
  EXPECT_EQ(xclip_out("x-special/gnome-copied-files"),
            "copy\nfile:///home/u/Downloads/Tovak%20Remote/a%20%282%29.txt\nfile:///x/y");
  auto back = clip->read_file_paths();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, written);

  // Another program taking the clipboard ends our ownership.
  xclip_in("text/uri-list", "file:///other\r\n");
  // The same object wrote a list just before, so this shows that a read asks the present owner and
  // does not answer from the list it wrote.
  auto other = clip->read_file_paths();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, std::vector<std::string>{"/other"});
}

// Whether a thread of this process carries `name`.
bool has_thread_named(const std::string& name) { return testsupport::threads_named(name) > 0; }

TEST(X11Clipboard, ADisplayThatGoesAwayEndsOwnershipQuietly) {
  auto xvfb = testsupport::Xvfb::start(64, 64);
  ASSERT_NE(xvfb, nullptr);
  testsupport::EnvVar display("DISPLAY", xvfb->display().c_str());
  auto clip = make_x11_clipboard(std::chrono::seconds(5));
  ASSERT_TRUE(clip->write_file_paths({"/tmp/x"}).ok());
  xvfb.reset();
  // The owner's connection breaks: its thread ends and this process lives on.
  bool owner_gone = false;
  // The condition stores each look in owner_gone and stops at the first that finds no such thread.
  // With 1000 waits of 10 ms it gives up after about ten seconds.
  for (int i = 0; i < 1000 && !(owner_gone = !has_thread_named("tr-clip-owner")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(owner_gone) << "the owner thread outlived its display";
  // The display's number is free again once its server is gone, and a server
  // started meanwhile by a test running beside this one may have taken it:
  // the read must come back either way, and never with our list.
  auto r = clip->read_file_paths();
  if (r.ok()) {
    EXPECT_NE(*r, std::vector<std::string>{"/tmp/x"});
  } else {
    EXPECT_EQ(r.error().message(), std::string("clipboard backend: ") + kNoClipboard);
  }
}

}  // namespace
}  // namespace tr::cliphandoff
