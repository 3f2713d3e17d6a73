/*
 * Sends requests to a file server and checks both the reply, reduced to a "code: message" text,
 * and what happened on disk. A typical test lays out files under root_, calls start with the
 * rights and link policy it needs, takes an authenticated client from connect, and then sends one
 * request after another. A few tests skip the connection and call the request handler, the
 * descriptor-relative open or the path and error helpers directly. Some change state of the whole
 * process, such as the resolver switch, an environment variable or standard error, and put it back
 * before they end.
 */
#include "tr/files/file_server.hpp"

#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "tr/files/beneath.hpp"

namespace tr::files {
namespace {

using namespace testing;

TEST_F(ServerFixture, HandshakeRefusesBadTokenVersionOrFirstFrame) {
  start();
  struct Case {
    const char* name;
    Msg first;
  };
  std::string near = token_;
  // One changed character is enough to be refused. The case depends on the real token holding
  // something other than 'd' at index 10.
  near[10] = 'd';
  const Case cases[] = {
      {"version 2", Hello{2, token_}}, {"token off by one char", Hello{1, near}}, {"roots first", Roots{}}};
  for (const auto& c : cases) {
    // Each case needs a connection of its own, because a refused first frame ends it. The three
    // refusals share one text, so a caller can't tell a wrong token from a wrong version.
    Client cl(listener_->port());
    auto r = cl.exchange(c.first);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(err_text(*r), "unauthorized: bad session token or version") << c.name;
    EXPECT_FALSE(cl.exchange(Roots{}).ok()) << c.name << ": the connection is closed";
  }
  auto cl = connect();
  // After a good handshake mistakes are answered without closing: the second Hello and the Ok,
  // which is a reply type, each get an error, and Roots still works on the same connection.
  EXPECT_EQ(err_text(cl->must(Hello{1, token_})), "badRequest: already authenticated");
  EXPECT_EQ(err_text(cl->must(Ok{})), "badRequest: not a request");
  EXPECT_TRUE(std::holds_alternative<RootsOk>(cl->must(Roots{})));
  // The trace form of a Hello must not contain the token, since it is written to a log.
  EXPECT_EQ(trace_line(Hello{1, token_}), "Hello { version: 1, token: \"<redacted>\" }");
}

TEST_F(ServerFixture, ListSortsFoldersFirstCaseInsensitivelyAndHidesPartials) {
  write_file(root_ + "/B", "b");
  write_file(root_ + "/a", "a");
  write_file(root_ + "/a.trpart", "p");
  write_file(root_ + "/é", "e");
  fs::create_directories(root_ + "/c");
  start();
  auto cl = connect();
  auto m = cl->must(List{"r1", ""});
  auto* e = std::get_if<Entries>(&m);
  ASSERT_NE(e, nullptr) << err_text(m);
  std::vector<std::string> names;
  for (const auto& x : e->entries) names.push_back(x.name);
  // The folder comes first, then the files without regard to case; plain byte order would put "B"
  // before "a". The partial file "a.trpart" is missing from the list.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "B", "é"}));
  EXPECT_EQ(e->entries[0].kind, EntryKind::Dir);
  // Listing a plain file fails in the system call, so only the code is compared and not the
  // system's own wording.
  EXPECT_EQ(err_text(cl->must(List{"r1", "a"})).substr(0, 4), "io: ");
}

TEST_F(ServerFixture, TreeAndSearchWalkBreadthFirst) {
  write_file(root_ + "/report.pdf", "x");
  write_file(root_ + "/d/Reports/x.txt", "y");
  write_file(root_ + "/d/other", "z");
  start();
  auto cl = connect();
  // With a limit of 0 nothing fits, and truncated tells the client that entries were left out. The
  // empty folder below has the same limit but leaves nothing out, so it is not truncated.
  auto t0 = std::get<Entries>(cl->must(Tree{"r1", "", 0}));
  EXPECT_TRUE(t0.entries.empty());
  EXPECT_TRUE(t0.truncated);
  fs::create_directories(root_ + "/empty");
  auto te = std::get<Entries>(cl->must(Tree{"r1", "empty", 0}));
  EXPECT_FALSE(te.truncated);
  auto all = std::get<Entries>(cl->must(Tree{"r1", "", 100}));
  // Folders count as entries too: report.pdf, d, empty, d/Reports, d/other and d/Reports/x.txt.
  EXPECT_EQ(all.entries.size(), 6u);
  // The search ignores case and looks at the entry's own name: d/Reports/x.txt has the text in its
  // path but is not a hit. The set below leaves the order of the hits open.
  auto s = std::get<Entries>(cl->must(Search{"r1", "", "REP", 10}));
  ASSERT_EQ(s.entries.size(), 2u);
  std::set<std::string> found{s.entries[0].path, s.entries[1].path};
  EXPECT_EQ(found, (std::set<std::string>{"report.pdf", "d/Reports"}));
}

TEST_F(ServerFixture, StatMkdirRenameDelete) {
  write_file(root_ + "/f.txt", "hello");
  start();
  auto cl = connect();
  auto st = std::get<StatOk>(cl->must(Stat{"r1", "f.txt"}));
  ASSERT_TRUE(st.entry);
  EXPECT_EQ(st.entry->size, 5u);
  EXPECT_GT(st.entry->mtime_ms, 0);
  // A missing entry is a normal reply without an entry, even if its parent is missing too. For
  // Stat the same goes for a folder that is not shared, while a path that escapes is an error.
  for (const char* missing : {"nope", "x/y"}) EXPECT_FALSE(std::get<StatOk>(cl->must(Stat{"r1", missing})).entry);
  EXPECT_FALSE(std::get<StatOk>(cl->must(Stat{"unshared", "f.txt"})).entry);
  EXPECT_EQ(err_text(cl->must(Stat{"r1", "../x"})), "pathEscape: path escapes the shared folder: ../x");

  EXPECT_TRUE(std::holds_alternative<Ok>(cl->must(Mkdir{"r1", "a/b/c"})));
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b/c"));
  // Creating a folder that is already there succeeds, so a client can repeat the request. A file
  // of that name is a conflict and gives "exists".
  EXPECT_TRUE(std::holds_alternative<Ok>(cl->must(Mkdir{"r1", "a/b/c"})));
  EXPECT_EQ(err_text(cl->must(Mkdir{"r1", "f.txt"})).substr(0, 7), "exists:");
  // "./" has no parts left once the dots are dropped, so it names the shared folder itself, which
  // must not be changed.
  EXPECT_EQ(err_text(cl->must(Mkdir{"r1", "./"})), "forbidden: cannot modify the shared folder itself");

  write_file(root_ + "/g.txt", "g");
  // A rename never replaces an existing target. The message repeats the path as the client wrote
  // it, "./" included.
  EXPECT_EQ(err_text(cl->must(Rename{"r1", "f.txt", "./g.txt"})), "exists: ./g.txt already exists");
  EXPECT_TRUE(std::holds_alternative<Ok>(cl->must(Rename{"r1", "f.txt", "a/h.txt"})));
  EXPECT_EQ(read_file(root_ + "/a/h.txt"), "hello");
  // The source g.txt exists; it is the target's parent zz that is missing. Unlike Mkdir, Rename
  // does not create parents, and the error names the target.
  EXPECT_EQ(err_text(cl->must(Rename{"r1", "g.txt", "zz/h.txt"})), "notFound: not found: zz/h.txt");

  // The folder still holds h.txt and b/c, so it is removed only when the request's last field asks
  // for a recursive delete.
  EXPECT_EQ(err_text(cl->must(Delete{"r1", "a", false})).substr(0, 3), "io:");
  EXPECT_TRUE(std::holds_alternative<Ok>(cl->must(Delete{"r1", "a", true})));
  EXPECT_FALSE(fs::exists(root_ + "/a"));
}

TEST_F(ServerFixture, RightsAreCheckedInOrder) {
  write_file(root_ + "/f", "x");
  struct Case {
    const char* name;
    Perms perms;
    bool writable;
    Msg req;
    std::string want;
  };
  // Cases that break two rules at once show the order of the checks: the read right, then the
  // folder, then the write right. Stat on "zz" without the read right therefore doesn't reveal
  // whether that folder exists, while Mkdir on "zz" without the write right says it is unknown.
  // PutFlush with a made-up upload id is refused for the right, before the id matters.
  const Case cases[] = {
      {"browse", {false, true, true}, true, List{"r1", ""}, "forbidden: this session is not allowed to browse"},
      {"search",
       {false, true, true},
       true,
       Search{"r1", "", "", 1},
       "forbidden: this session is not allowed to search"},
      {"download",
       {false, true, true},
       true,
       GetChunk{"r1", "f", 0, 65536, {}},
       "forbidden: this session is not allowed to download"},
      {"read right before folder",
       {false, true, true},
       true,
       Stat{"zz", "f"},
       "forbidden: this session is not allowed to browse"},
      {"folder before write right", {true, false, true}, true, Mkdir{"zz", "d"}, "notFound: unknown shared folder: zz"},
      {"write right",
       {true, false, true},
       true,
       Mkdir{"r1", "d"},
       "forbidden: this session is not allowed to write here"},
      {"read-only folder",
       {true, true, true},
       false,
       Rename{"r1", "f", "g"},
       "forbidden: this session is not allowed to write here"},
      {"delete without delete right",
       {true, true, false},
       true,
       Delete{"r1", "f", false},
       "forbidden: this session is not allowed to delete"},
      {"delete in read-only folder",
       {true, true, true},
       false,
       Delete{"r1", "f", false},
       "forbidden: this session is not allowed to delete"},
      {"upload requests need the write right",
       {true, false, true},
       true,
       PutFlush{"anything"},
       "forbidden: this session is not allowed to write here"},
  };
  for (const auto& c : cases) {
    // The rights belong to the server, so each case starts a new one. The third argument makes the
    // folder itself read-only, which overrules the session's rights to write and delete.
    start(c.perms, SymlinkPolicy::Deny, c.writable);
    auto cl = connect();
    EXPECT_EQ(err_text(cl->must(c.req)), c.want) << c.name;
  }
}

// Every hostile path is refused with its text, and nothing outside the
// shared folder changes.
TEST_F(ServerFixture, PathEscapeSuite) {
  // Two links lead out of the shared folder and two stay inside, a directory and a file each, so
  // that both policies can be tested on both kinds.
  write_file(root_ + "/inside/file.txt", "in");
  fs::create_symlink(outside_, root_ + "/link_out_dir");
  fs::create_symlink(outside_ + "/secret.txt", root_ + "/link_out_file");
  fs::create_symlink("inside", root_ + "/link_in_dir");
  fs::create_symlink("inside/file.txt", root_ + "/link_in_file");
  // Taken before the first request and compared after the last one, so a change outside made in
  // any round shows up at the end.
  std::string before = tree_digest(outside_);
  // One name of 300 bytes is over the 255 that Linux file systems commonly allow. It passes the
  // text checks and is refused by the system, hence "io" and not "pathEscape" in its case.
  std::string long_name(300, 'n');

  // Four rounds pair both policies with both resolvers: 0 and 1 use the default one with Deny and
  // then WithinRoot, 2 and 3 repeat that with the component walk. The texts must be the same
  // whichever resolver runs.
  for (int round = 0; round < 4; ++round) {
    const SymlinkPolicy policy = round % 2 ? SymlinkPolicy::WithinRoot : SymlinkPolicy::Deny;
    use_component_walk(round >= 2);  // both resolvers of the capability layer
    start({true, true, true}, policy);
    auto cl = connect();
    const bool deny = policy == SymlinkPolicy::Deny;
    struct Case {
      const char* name;
      Msg req;
      std::string want;  // prefix of the error text
    };
    // The first cases are refused from the text of the path alone, so they read the same under
    // both policies. For links that lead outside the policy decides the wording: Deny objects to
    // the link itself, WithinRoot to where it leads. The name with a NUL is built with an explicit
    // length, because a plain C string would end at that byte.
    std::vector<Case> cases = {
        {"dotdot", GetChunk{"r1", "../outside/secret.txt", 0, 65536, {}},
         "pathEscape: path escapes the shared folder: ../outside/secret.txt"},
        {"dotdot inside", Stat{"r1", "inside/../../outside"}, "pathEscape: path escapes the shared folder: "},
        {"absolute", List{"r1", "/etc"}, "pathEscape: path escapes the shared folder: /etc"},
        {"backslash", Mkdir{"r1", "a\\b"}, "pathEscape: "},
        {"drive", Mkdir{"r1", "C:x"}, "pathEscape: "},
        {"NUL", Mkdir{"r1", std::string("a\0b", 3)}, "pathEscape: "},
        {"tab", Mkdir{"r1", "a\tb"}, "pathEscape: "},
        {"pipe", Mkdir{"r1", "a/b|c"}, "pathEscape: "},
        {"trailing dot", Mkdir{"r1", "a/b."}, "pathEscape: "},
        {"trailing blank", Mkdir{"r1", "a/b "}, "pathEscape: "},
        {"device", Mkdir{"r1", "Con .txt"}, "pathEscape: "},
        {"device superscript", Mkdir{"r1", "com\xC2\xB9"}, "pathEscape: "},
        {"partial file name", GetChunk{"r1", "x.trpart", 0, 65536, {}}, "pathEscape: "},
        {"chunk log name", Delete{"r1", "x.trpart.log", false}, "pathEscape: "},
        {"case probe name", Stat{"r1", ".tr-case-probe-1-2"}, "pathEscape: "},
        {"over-long name", Mkdir{"r1", long_name}, "io: "},
        {"unknown folder", List{"r2", ""}, "notFound: unknown shared folder: r2"},
        {"through outside dir link", GetChunk{"r1", "link_out_dir/secret.txt", 0, 65536, {}},
         deny ? "pathEscape: symlinks are not allowed here: link_out_dir/secret.txt"
              : "pathEscape: path escapes the shared folder: link_out_dir/secret.txt"},
        {"outside file link read", GetChunk{"r1", "link_out_file", 0, 65536, {}},
         deny ? "pathEscape: symlinks are not allowed here" : "pathEscape: path escapes the shared folder"},
        {"upload through outside link",
         PutBegin{PutSpec{"r1", "link_out_dir/new.txt", 1, 0, 65536, ConflictPolicy::Overwrite, false}},
         deny ? "pathEscape: symlinks are not allowed here" : "pathEscape: path escapes the shared folder"},
        {"mkdir through outside link", Mkdir{"r1", "link_out_dir/newdir"},
         deny ? "pathEscape: symlinks are not allowed here" : "pathEscape: path escapes the shared folder"},
        {"list outside link", List{"r1", "link_out_dir"},
         deny ? "pathEscape: symlinks are not allowed here" : "pathEscape: path escapes the shared folder"},
    };
    // Links that stay inside are refused only under Deny. Under WithinRoot they work, which is
    // checked after the table by reading file.txt through link_in_dir.
    if (deny) {
      cases.push_back(
          {"inside dir link denied", List{"r1", "link_in_dir"}, "pathEscape: symlinks are not allowed here"});
      cases.push_back({"inside file link read denied", GetChunk{"r1", "link_in_file", 0, 65536, {}},
                       "pathEscape: symlinks are not allowed here"});
    }
    for (const auto& c : cases) {
      auto got = err_text(cl->must(c.req));
      // Compares only as much of the reply as the case spells out, so a short entry such as
      // "pathEscape: " checks the code and leaves the rest open.
      EXPECT_EQ(got.substr(0, c.want.size()), c.want)
          << c.name << (deny ? " (deny)" : " (withinRoot)") << " round " << round;
    }
    if (!deny) {
      auto m = cl->must(GetChunk{"r1", "link_in_dir/file.txt", 0, 65536, {}});
      EXPECT_TRUE(std::holds_alternative<ChunkData>(m)) << err_text(m);
      EXPECT_EQ(std::string(cl->reply_payload.begin(), cl->reply_payload.end()), "in");
    }
    // A link's own entry may be examined and removed (its target untouched).
    EXPECT_TRUE(std::get<StatOk>(cl->must(Stat{"r1", "link_out_file"})).entry.has_value());
  }
  // The switch outlives the servers started here; without this line later tests in the same
  // process would run with the component walk.
  use_component_walk(false);
  {
    auto cl = connect();
    // Still the server of the last round, with WithinRoot. Even a recursive delete must remove the
    // link itself and not go through it, or the digest below would differ.
    EXPECT_TRUE(std::holds_alternative<Ok>(cl->must(Delete{"r1", "link_out_dir", true})));
  }
  EXPECT_EQ(tree_digest(outside_), before);
  EXPECT_TRUE(fs::exists(outside_ + "/secret.txt"));
}

// A link swapped in after the text checks (between check and use) is still
// refused by the descriptor-relative open.
// A shared folder that could not be opened when the service started (gone,
// or not readable by the program) is said as such, not as a folder nobody
// shares.
TEST_F(ServerFixture, AFolderThatCouldNotBeOpenedSaysWhy) {
  // Built without start because the fixture shares one folder and this test needs a second one
  // whose path doesn't exist. Requests go straight to the handler, so no connection is needed.
  auto s = probe_case_sensitivity(
      {{{"r1", "Share", root_, true}, {"gone", "Gone", base_ + "/gone", true}}, token_, {true, true, true}, {}});
  struct Case {
    const char* what;
    Msg req;
    std::string want;
  };
  // "gone" is configured but has no open descriptor, so the reply carries the system's reason.
  // "r9" was never configured and gets the text for an unknown folder.
  const Case cases[] = {
      {"list", List{"gone", ""}, "notFound: No such file or directory"},
      {"upload", PutBegin{PutSpec{"gone", "a.txt", 1, 0, 65536, ConflictPolicy::Overwrite, false}},
       "notFound: No such file or directory"},
      {"a folder nobody shares", List{"r9", ""}, "notFound: unknown shared folder: r9"},
  };
  tr::base::Bytes out;
  for (const auto& c : cases)
    EXPECT_EQ(err_text(handle_files_request(*s, c.req, {}, out, std::nullopt)), c.want) << c.what;
}

TEST_F(ServerFixture, LinkSwappedInAfterTheCheckIsRefusedBeneath) {
  start();
  fs::create_directories(root_ + "/d");
  const FileServer& s = *server_;
  // The server's own open descriptor of the shared folder. What is opened relative to it stays
  // tied to that folder, whatever happens to the names below it.
  int folder = s.folders.at("r1")->get();
  fs::remove(root_ + "/d");
  fs::create_symlink(outside_, root_ + "/d");
  // The last option forbids links altogether, so the swapped link is refused as a link. With
  // false, further down, links may be followed, but the lookup fails as soon as it would leave the
  // folder. Each failure has its own message.
  auto opened = open_beneath(folder, "d/secret.txt", {O_RDONLY, 0, true});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(io_to_path_error(opened.error(), "d/secret.txt").message(), "symlinks are not allowed here: d/secret.txt");
  auto beneath = open_beneath(folder, "d/secret.txt", {O_RDONLY, 0, false});
  ASSERT_FALSE(beneath.ok());
  EXPECT_EQ(io_to_path_error(beneath.error(), "d/secret.txt").message(),
            "path escapes the shared folder: d/secret.txt");
}

TEST(PathSafety, SplitRemotePath) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> want;
  };
  using V = std::vector<std::string>;
  // An empty list stands for the shared folder itself and nullopt for a refusal. Device names are
  // matched without regard to case on the part before the first dot: "con.txt" and "NUL.tar.gz"
  // are refused, "file.con" and "CONSOLE" are not. COM and LPT count only with a single digit, so
  // "COM0" is refused and "COM10" passes. "a/../b" is refused although it would stay inside, and
  // "..." ends in a dot while "...a" doesn't.
  const Case cases[] = {
      {"", V{}},
      {"a//b/", V{"a", "b"}},
      {"./a/./b", V{"a", "b"}},
      {"x:", std::nullopt},
      {"..", std::nullopt},
      {"a/../b", std::nullopt},
      {"...", std::nullopt},
      {"a.b", V{"a.b"}},
      {"...a", V{"...a"}},
      {"con.txt", std::nullopt},
      {"aux", std::nullopt},
      {"NUL.tar.gz", std::nullopt},
      {"LPT9", std::nullopt},
      {"COM0", std::nullopt},
      {"CONSOLE", V{"CONSOLE"}},
      {"file.con", V{"file.con"}},
      {"COM10", V{"COM10"}},
      {"LPT", V{"LPT"}},
      {"a\x7f", V{"a\x7f"}},
      {"ü/日本", V{"ü", "日本"}},
  };
  for (const auto& c : cases) {
    auto r = split_remote_path(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // The message quotes the whole path as given, not just the part that was refused.
      EXPECT_EQ(r.error().message(), "path escapes the shared folder: " + c.text);
    }
  }
}

}  // namespace
}  // namespace tr::files

namespace tr::files {
namespace {

using namespace testing;

// Captures what the server writes to standard error.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = make_temp_dir() + "/err";
    // Keeps a second descriptor for the real standard error, so that finish can put it back. The
    // server runs in this process and shares descriptor 2, so its output is caught as well.
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    // Descriptor 2 now holds the file open, so the first one is no longer needed.
    close(fd);
  }
  // To be called exactly once, as nothing else puts standard error back. It restores the
  // descriptor before reading, so a failure reported afterwards reaches the terminal and not the
  // file, which is deleted here.
  std::string finish() {
    dup2(saved_, 2);
    close(saved_);
    std::string text = read_file(path_);
    fs::remove_all(fs::path(path_).parent_path());
    return text;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST_F(ServerFixture, TraceLinesWhenTheVariableIsPresentEvenEmpty) {
  start();
  auto cl = connect();
  // Set after connect, so the handshake leaves no line in the expected text. The empty value is
  // the point: presence alone turns tracing on.
  setenv("TR_FILES_TRACE", "", 1);
  StderrCapture cap;
  cl->must(Stat{"r1", std::string(200, 'x')});
  cl->must(Hello{1, token_});
  unsetenv("TR_FILES_TRACE");
  // Sent with the variable gone and expected to leave no line, which shows that tracing can be
  // switched while a connection is open.
  cl->must(Roots{});
  std::string err = cap.finish();
  // The request text is cut to 160 characters, not counting "srv <- ". The part before the path
  // takes 26, so 134 of the 200 x's remain and the closing quote and brace are lost.
  std::string want = "srv <- " + take_chars("Stat { root: \"r1\", path: \"" + std::string(200, 'x'), 160) + "\n" +
                     "srv <- Hello { version: 1, token: \"<redacted>\" }\n";
  EXPECT_EQ(err, want);
  EXPECT_EQ(err.find(token_), std::string::npos);
}

}  // namespace
}  // namespace tr::files

namespace tr::files {
namespace {

using namespace testing;

TEST_F(ServerFixture, WithinRootLinkEdgeCases) {
  fs::create_symlink("nowhere", root_ + "/dangling");
  fs::create_symlink(root_, root_ + "/self");
  write_file(root_ + "/real/f.txt", "x");
  fs::create_symlink("real", root_ + "/alias");
  start({true, true, true}, SymlinkPolicy::WithinRoot);
  auto cl = connect();
  // A link to nothing is reported as "io", although a missing name would otherwise give
  // "notFound".
  EXPECT_EQ(err_text(cl->must(GetChunk{"r1", "dangling", 0, 65536, {}})).substr(0, 4), "io: ");
  EXPECT_EQ(err_text(cl->must(GetChunk{"r1", "self", 0, 65536, {}})),
            "pathEscape: path escapes the shared folder: self")
      << "a link leading back to the folder itself names no entry";
  // The new folder is made in the link's target, so it appears under real.
  EXPECT_TRUE(std::holds_alternative<Ok>(cl->must(Mkdir{"r1", "alias/sub"})));
  EXPECT_TRUE(fs::is_directory(root_ + "/real/sub"));
}

// A partial file planted as a hard link to a file outside the shared folder,
// with a log that matches the upload, is replaced rather than written through.
TEST_F(ServerFixture, HardLinkedPartialFileOnResumeNeverWritesOutside) {
  std::string before = tree_digest(outside_);
  // Both names now share one file, so writing into the partial file in place would change
  // secret.txt outside the shared folder.
  ASSERT_EQ(link((outside_ + "/secret.txt").c_str(), (root_ + "/doc.txt.trpart").c_str()), 0);
  // The header repeats the upload below: size 12, chunk size 65536, modification time 9. The next
  // line claims that chunk 0 is already there with the given hash, so by its log the upload looks
  // resumable.
  write_file(root_ + "/doc.txt.trpart.log",
             "trpart1 12 65536 9\n0 " + tr::base::blake3_hex(tr::base::as_bytes("do not touch")) + "\n");
  start();
  auto cl = connect();
  auto ready =
      std::get<PutReady>(cl->must(PutBegin{PutSpec{"r1", "doc.txt", 12, 9, 65536, ConflictPolicy::Overwrite, false}}));
  EXPECT_FALSE(ready.have[0]) << "a forged log is not trusted for a replaced partial file";
  // Twelve bytes, matching the announced size, so the file is a single chunk and h is the whole
  // hash list for the commit.
  std::string mine = "hello world!";
  std::string h = tr::base::blake3_hex(tr::base::as_bytes(mine));
  EXPECT_TRUE(std::holds_alternative<ChunkAck>(cl->must(PutChunk{ready.upload_id, 0, h}, tr::base::as_bytes(mine))));
  EXPECT_TRUE(std::holds_alternative<Committed>(cl->must(PutCommit{ready.upload_id, VerifyMode::Full, {h}})));
  EXPECT_EQ(read_file(root_ + "/doc.txt"), mine);
  // Shows that the upload went into a new file: doc.txt has the new content while the tree outside
  // is unchanged.
  EXPECT_EQ(tree_digest(outside_), before);
}

TEST(PathSafety, IoErrorsMapToPathErrorsAndCodes) {
  struct Case {
    int err;
    std::string want;
  };
  // The first three errors get a fixed text with the path the client asked for; EXDEV and ELOOP
  // are how a restricted open reports leaving the folder and meeting a link. The other two keep
  // the system's text, which is taken from errno_error because its wording can differ between
  // systems.
  const Case cases[] = {
      {ENOENT, "notFound: not found: a/b"},
      {EXDEV, "pathEscape: path escapes the shared folder: a/b"},
      {ELOOP, "pathEscape: symlinks are not allowed here: a/b"},
      {EACCES, "forbidden: " + errno_error(EACCES).text},
      {ENOTDIR, "io: " + errno_error(ENOTDIR).text},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err_text(path_error_reply(io_to_path_error(errno_error(c.err), "a/b"))), c.want);
  // Without a path the reply keeps the system's text and only the code is chosen: EEXIST becomes
  // "exists", and EPERM is "forbidden" just as EACCES is above.
  EXPECT_EQ(err_text(io_error_reply(errno_error(EEXIST))), "exists: " + errno_error(EEXIST).text);
  EXPECT_EQ(err_text(io_error_reply(errno_error(EPERM))), "forbidden: " + errno_error(EPERM).text);
}

}  // namespace
}  // namespace tr::files
