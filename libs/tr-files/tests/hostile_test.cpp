// What a peer (or any local process) can do to the file service on purpose or
// by bad luck: connections that never say hello or announce huge frames
// before it, uploads refused half-way, uploads begun and never finished,
// uploads whose commit could never be sent, and trees made to exhaust a walk.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "server_fixture.hpp"
#include "tr/files/beneath.hpp"
#include "tr/files/file_server.hpp"
#include "tr/files/transfer_records.hpp"

namespace tr::files {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A loopback connection that never sends a byte; reads wait at most `wait`.
int idle_connection(std::uint16_t port, std::chrono::milliseconds wait = 3s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True when the server closed the connection within the wait: an end of
// stream, or a reset when it closed with bytes of ours unread.
bool closed_by_server(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Lowers one soft resource limit for the life of the object.
class SoftLimit {
 public:
  SoftLimit(int resource, rlim_t value) : resource_(resource) {
    ::getrlimit(resource_, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = value;
    EXPECT_EQ(::setrlimit(resource_, &lowered), 0);
  }
  ~SoftLimit() { ::setrlimit(resource_, &old_); }

 private:
  int resource_;
  rlimit old_{};
};

// Descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Tens of thousands of folders made and removed in memory where it can: on a
// disk, the journal's cost of each removal dwarfs the code under test.
class MemoryServerFixture : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    if (!fs::is_directory("/dev/shm")) return;
    fs::remove_all(base_);
    base_ = make_temp_dir("/dev/shm");
    root_ = base_ + "/share";
    fs::create_directories(root_);
  }
};

TEST_F(ServerFixture, IdleConnectionsNeverLockOutTheTokenHolder) {
  start();
  // More than the listener's whole room, none of them ever saying hello.
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(idle_connection(listener_->port()));
  // The listener sheds the surplus as it accepts them; a loaded machine takes a while.
  for (int i = 0; i < 100 && listener_->active_connections() > 65u; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_LE(listener_->active_connections(), 65u) << "waiting connections are kept few";
  auto holder = connect();
  EXPECT_TRUE(std::holds_alternative<RootsOk>(holder->must(Roots{})));
  for (int fd : idle) ::close(fd);

  // Each waiting connection has a deadline for its hello; an authenticated
  // one is held to the idle time-out only.
  start({true, true, true}, SymlinkPolicy::Deny, true, ListenerOptions{.idle_timeout = 5min, .hello_timeout = 400ms});
  auto authenticated = connect();
  const int waiting = idle_connection(listener_->port());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_by_server(waiting)) << "a connection without hello is ended";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ::close(waiting);
  EXPECT_TRUE(std::holds_alternative<RootsOk>(authenticated->must(Roots{})));
}

TEST_F(ServerFixture, BeforeItsHelloAConnectionCanAnnounceNoLargeFrame) {
  start();
  auto header = [](std::uint32_t j, std::uint32_t p) {
    std::string h(8, '\0');
    tr::base::store_be(reinterpret_cast<std::uint8_t*>(h.data()), j);
    tr::base::store_be(reinterpret_cast<std::uint8_t*>(h.data()) + 4, p);
    return h;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"a 64 MiB payload after two bytes of JSON", header(2, 64u << 20) + "{}"},
      {"4 MiB of JSON of which two bytes came", header(4u << 20, 0) + "{}"},
      {"a hello with a payload", header(2, 1) + "{}"},
  };
  for (const auto& c : cases) {
    const int fd = idle_connection(listener_->port());
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(closed_by_server(fd)) << c.what << ": ended at once, not held until the rest arrives";
    ::close(fd);
  }
  // A hello itself passes, and after it the full limits hold.
  auto cl = connect();
  const std::string big(1u << 20, 'x');
  EXPECT_TRUE(std::holds_alternative<RootsOk>(cl->must(Roots{}, tr::base::as_bytes(big))));
}

TEST_F(ServerFixture, UploadsLeftUnfinishedExpireAndAreCapped) {
  // Idle long enough that none expires while the test begins them.
  upload_limits_ = UploadLimits{.idle = std::chrono::seconds(2), .max_open = 12, .max_per_holder = 5};
  start();
  // Three token holders: the server's own token and two share codes.
  std::vector<std::unique_ptr<Client>> conns;
  conns.push_back(connect());
  conns.push_back(connect_admitted("share-code-alpha"));
  conns.push_back(connect_admitted("share-code-beta"));
  const std::size_t start_fds = open_descriptors();
  auto begin = [&](Client& c, const std::string& path) {
    return c.must(PutBegin{PutSpec{"r1", path, 3 * 65536, 0, 65536, ConflictPolicy::Overwrite, false}});
  };
  // Per holder, then in all; a resume is no new upload.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(std::holds_alternative<PutReady>(begin(*conns[0], "a/" + std::to_string(i))));
  EXPECT_EQ(err_text(begin(*conns[0], "a/5")), "badRequest: too many unfinished uploads for this token (at most 5)");
  auto resumed = begin(*conns[0], "a/0");
  ASSERT_TRUE(std::holds_alternative<PutReady>(resumed)) << err_text(resumed);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(std::holds_alternative<PutReady>(begin(*conns[1], "b/" + std::to_string(i))));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(std::holds_alternative<PutReady>(begin(*conns[2], "c/" + std::to_string(i))));
  EXPECT_EQ(err_text(begin(*conns[2], "c/2")), "badRequest: too many unfinished uploads in all (at most 12)");
  EXPECT_GT(open_descriptors(), start_fds);

  // One chunk stored (and not yet flushed) before the upload goes idle.
  const std::string chunk = random_bytes(65536, 7);
  const std::string hash = tr::base::blake3_hex(tr::base::as_bytes(chunk));
  const std::string id = std::get<PutReady>(resumed).upload_id;
  ASSERT_TRUE(std::holds_alternative<ChunkAck>(conns[0]->must(PutChunk{id, 1, hash}, tr::base::as_bytes(chunk))));

  // The listener lets them go without any further request.
  for (int i = 0; i < 200 && open_descriptors() > start_fds; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open_descriptors(), start_fds) << "every upload's descriptors are back";
  EXPECT_EQ(err_text(conns[0]->must(PutChunk{id, 2, hash}, tr::base::as_bytes(chunk))),
            "notFound: unknown upload id (restart the file)");
  // Their files stay: beginning again resumes with the chunk stored before.
  EXPECT_TRUE(fs::exists(root_ + "/a/0.trpart"));
  auto again = begin(*conns[0], "a/0");
  ASSERT_TRUE(std::holds_alternative<PutReady>(again)) << err_text(again);
  EXPECT_EQ(std::get<PutReady>(again).have,
            (std::vector<std::optional<std::string>>{std::nullopt, hash, std::nullopt}));
  EXPECT_TRUE(std::holds_alternative<PutReady>(begin(*conns[2], "c/2"))) << "room again once they expired";
}

TEST_F(MemoryServerFixture, AWalkPastItsBoundsIsAnsweredTooLarge) {
  // A chain of 6 folders, and 40 folders side by side.
  fs::create_directories(root_ + "/deep/1/2/3/4/5/6");
  for (int i = 0; i < 40; ++i) fs::create_directories(root_ + "/wide/folder-" + std::to_string(i));
  walk_limits_ = WalkLimits{.max_depth = 5, .max_pending_bytes = 1500};
  start();
  auto cl = connect();
  struct Case {
    const char* what;
    Msg request;
    std::string answer;  // empty: a listing
  };
  const Case cases[] = {
      {"tree one level too deep", Tree{"r1", "deep", 100},
       "badRequest: folder tree too large: more than 5 levels deep"},
      {"search one level too deep", Search{"r1", "deep", "x", 100},
       "badRequest: folder tree too large: more than 5 levels deep"},
      {"tree at the depth limit", Tree{"r1", "deep/1", 100}, ""},
      {"search of too many folders at once", Search{"r1", "wide", "nothing", 100},
       "badRequest: folder tree too large: too many folders to walk at once"},
      {"tree of them, cut by its max first", Tree{"r1", "wide", 3}, ""},
  };
  for (const auto& c : cases) {
    Msg r = cl->must(c.request);
    if (c.answer.empty()) {
      EXPECT_TRUE(std::holds_alternative<Entries>(r)) << c.what << ": " << err_text(r);
    } else {
      EXPECT_EQ(err_text(r), c.answer) << c.what;
    }
  }
  EXPECT_TRUE(std::holds_alternative<RootsOk>(cl->must(Roots{}))) << "the connection goes on";
}

TEST_F(MemoryServerFixture, TheDefaultWalkBoundsTakeALargeRealTree) {
  // 8,840 folders three levels deep with names of everyday length, a file in
  // each of the middle level.
  for (int a = 0; a < 40; ++a) {
    for (int b = 0; b < 20; ++b) {
      const std::string mid = root_ + "/home/Projects-" + std::to_string(a) + "/module-src-" + std::to_string(b);
      for (int c = 0; c < 10; ++c) fs::create_directories(mid + "/package-build-" + std::to_string(c));
      write_file(mid + "/notes.txt", "n");
    }
  }
  start();
  auto cl = connect();
  auto found = cl->must(Search{"r1", "home", "notes", 100'000});
  ASSERT_TRUE(std::holds_alternative<Entries>(found)) << err_text(found);
  EXPECT_EQ(std::get<Entries>(found).entries.size(), 800u);
  EXPECT_FALSE(std::get<Entries>(found).truncated);
  auto tree = cl->must(Tree{"r1", "home", 200'000});
  ASSERT_TRUE(std::holds_alternative<Entries>(tree)) << err_text(tree);
  EXPECT_EQ(std::get<Entries>(tree).entries.size(), 9'640u);
  EXPECT_FALSE(std::get<Entries>(tree).truncated);
}

TEST_F(MemoryServerFixture, ARefusedUploadOrMkdirLeavesNothingItMade) {
  start();
  auto cl = connect();
  {
    // The partial file is made, then cannot take the upload's size.
    ::signal(SIGXFSZ, SIG_IGN);
    SoftLimit fsize(RLIMIT_FSIZE, 1 << 20);
    Msg refused =
        cl->must(PutBegin{PutSpec{"r1", "new/sub/f.bin", 2 << 20, 0, 65536, ConflictPolicy::Overwrite, false}});
    EXPECT_EQ(err_text(refused).substr(0, 4), "io: ") << err_text(refused);
  }
  struct Case {
    const char* what;
    std::string path;
  };
  std::string deep;
  for (int i = 0; i < 30'000; ++i) deep += "d/";
  const Case cases[] = {
      {"a last name too long", "m/n/" + std::string(300, 'x')},
      {"30,000 levels", deep + "end"},
  };
  for (const auto& c : cases) {
    Msg r = cl->must(Mkdir{"r1", c.path});
    EXPECT_TRUE(std::holds_alternative<Error>(r)) << c.what;
  }
  EXPECT_TRUE(fs::is_empty(root_)) << "left behind: " << fs::begin(fs::directory_iterator(root_))->path();
}

TEST_F(MemoryServerFixture, ADeepTreeIsDeletedWithFewDescriptors) {
  // 30,000 nested folders, a file at the bottom and one half-way.
  {
    UniqueFd cur(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < 30'000; ++i) {
      const char* name = i == 0 ? "top" : "d";
      ASSERT_EQ(::mkdirat(cur.get(), name, 0700), 0) << i;
      cur.reset(::openat(cur.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(cur.valid()) << i;
      if (i == 15'000 || i == 29'999) ::close(::openat(cur.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
  }
  start();
  auto cl = connect();
  Msg r;
  {
    SoftLimit files(RLIMIT_NOFILE, 256);
    r = cl->must(Delete{"r1", "top", true});
  }
  EXPECT_TRUE(std::holds_alternative<Ok>(r)) << err_text(r);
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(ServerFixture, EveryUploadBegunCanBeCommitted) {
  start();
  auto cl = connect();
  auto begin = [&](std::uint64_t size, std::uint32_t chunk) {
    return cl->must(PutBegin{PutSpec{"r1", "big.bin", size, 0, chunk, ConflictPolicy::Overwrite, false}});
  };
  // One chunk more than a commit can list: refused before anything is made,
  // naming the chunk size that fits.
  Msg refused = begin((kMaxCommitChunks + 1) * 65536, 65536);
  EXPECT_EQ(err_text(refused), "badRequest: too many chunks to commit: use chunks of at least 131072 bytes");
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_EQ(err_text(begin(kMaxCommittableSize + 1, kMaxChunkSize)), "badRequest: upload too large");

  // The client picks chunks whose commit fits, for every size the service takes.
  struct Case {
    const char* what;
    std::uint64_t size;
    std::uint32_t wanted;
    std::uint32_t chunk;
  };
  const Case cases[] = {
      {"small files keep the wanted size", 10 << 20, 4 << 20, 4 << 20},
      {"out of bounds is bounded", 10, 1, kMinChunkSize},
      {"just fits", kMaxCommitChunks * 65536, 65536, 65536},
      {"one byte more: the next 64 KiB step", kMaxCommitChunks * 65536 + 1, 65536, 131072},
      {"the largest upload", kMaxCommittableSize, 65536, kMaxChunkSize},
  };
  for (const auto& c : cases) {
    const std::uint32_t chunk = upload_chunk_size(c.size, c.wanted);
    EXPECT_EQ(chunk, c.chunk) << c.what;
    const std::uint64_t chunks = (c.size + chunk - 1) / chunk;
    ASSERT_LE(chunks, kMaxCommitChunks) << c.what;
    PutCommit commit{std::string(32, 'a'), VerifyMode::Full, std::vector<std::string>(chunks, std::string(64, 'f'))};
    EXPECT_TRUE(fits_in_frame(commit)) << c.what;
    if (c.size < (1ull << 30)) continue;
    Msg ready = begin(c.size, chunk);
    // A sparse partial file of this size: the file system may still refuse it.
    ASSERT_TRUE(std::holds_alternative<PutReady>(ready) || err_text(ready).starts_with("io: "))
        << c.what << ": " << err_text(ready);
    if (auto* r = std::get_if<PutReady>(&ready)) cl->must(PutAbort{r->upload_id});
  }
}

// The uploads one holder may leave unfinished are its own share of the table,
// however many connections it opens and however many codes it was given: the
// others still upload.
TEST_F(ServerFixture, OneTokenHolderCannotFillTheUploadTable) {
  upload_limits_ = UploadLimits{.max_open = 8, .max_per_holder = 3};
  start();
  std::vector<std::unique_ptr<Client>> alpha;
  for (int i = 0; i < 4; ++i) alpha.push_back(connect_admitted("share-code-alpha"));
  auto alpha_again = connect_admitted("share-code-alpha-2");  // another code of the same device
  auto host = connect();
  auto beta = connect_admitted("share-code-beta");
  auto begin = [](Client& c, const std::string& path) {
    return c.must(PutBegin{PutSpec{"r1", path, 3 * 65536, 0, 65536, ConflictPolicy::Overwrite, false}});
  };
  const std::string alpha_full = "badRequest: too many unfinished uploads for this device (at most 3)";
  struct Case {
    const char* what;
    Client& who;
    std::string path;
    std::string answer;  // empty: begun
  };
  const Case cases[] = {
      {"alpha's first, on its first connection", *alpha[0], "alpha/0", ""},
      {"alpha's second, on another", *alpha[1], "alpha/1", ""},
      {"alpha's third, on a third", *alpha[2], "alpha/2", ""},
      {"alpha past its share", *alpha[2], "alpha/3", alpha_full},
      {"alpha past its share on a connection without uploads", *alpha[3], "alpha/3", alpha_full},
      {"alpha past its share with another code", *alpha_again, "alpha/3", alpha_full},
      {"alpha resuming one of its own", *alpha[3], "alpha/0", ""},
      {"the server's own token", *host, "host/0", ""},
      {"another share code", *beta, "beta/0", ""},
  };
  for (const auto& c : cases) {
    Msg r = begin(c.who, c.path);
    if (c.answer.empty()) {
      EXPECT_TRUE(std::holds_alternative<PutReady>(r)) << c.what << ": " << err_text(r);
    } else {
      EXPECT_EQ(err_text(r), c.answer) << c.what;
    }
  }
  // The others finish uploads while alpha holds its share.
  const std::string data = random_bytes(2 * 65536 + 5, 31);
  for (const auto& [who, path] : {std::pair{host.get(), "host/done.bin"}, std::pair{beta.get(), "beta/done.bin"}}) {
    Msg done = upload(*who, path, data);
    ASSERT_TRUE(std::holds_alternative<Committed>(done)) << path << ": " << err_text(done);
    EXPECT_EQ(read_file(root_ + "/" + std::string(path)), data);
  }
  EXPECT_EQ(err_text(begin(*alpha[0], "alpha/3")), alpha_full) << "and alpha is still held to its own";
}

// The CPU time of one thread of this process.
class ThreadCpu {
 public:
  // The thread named `comm` (a new thread names itself a moment after it
  // starts); its statistics are opened now, as nothing can be opened while
  // descriptors are short.
  explicit ThreadCpu(const std::string& comm) {
    for (int i = 0; i < 500 && !stat_.valid(); ++i) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (read_file(task.path() / "comm") == comm + "\n")
          stat_.reset(::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
      }
    }
  }
  bool found() const { return stat_.valid(); }
  // User and system time so far, in seconds.
  double seconds() const {
    char buf[1024];
    const ssize_t n = ::pread(stat_.get(), buf, sizeof buf - 1, 0);
    if (n <= 0) return -1;
    buf[n] = '\0';
    // After the name in parentheses: state, then ten fields, then utime and
    // stime. Parsed by hand: no stream classes while descriptors are short,
    // where the sanitizers' checks of them need a pipe.
    const char* p = std::strrchr(buf, ')');
    if (!p) return -1;
    for (int spaces = 0; *p && spaces < 13; ++p) spaces += *p == ' ';
    char* end = nullptr;
    const long utime = std::strtol(p, &end, 10);
    const long stime = std::strtol(end, nullptr, 10);
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  UniqueFd stat_;
};

// Room for exactly one more descriptor from now on: a client's socket fits,
// the server's end of its connection does not.
rlim_t one_more_descriptor() {
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest);
  return static_cast<rlim_t>(lowest) + 1;
}

// Short of descriptors for the connections waiting, the accept thread waits
// for one to be free instead of trying again and again.
TEST_F(ServerFixture, ShortOfDescriptorsTheAcceptThreadWaits) {
  start();
  ThreadCpu accept_thread("tr-files-accept");
  ASSERT_TRUE(accept_thread.found());
  std::unique_ptr<Client> waiting;
  double cpu = 0, wall = 0;
  {
    SoftLimit files(RLIMIT_NOFILE, one_more_descriptor());
    waiting = std::make_unique<Client>(listener_->port());
    ASSERT_TRUE(waiting->connected());
    const double cpu_before = accept_thread.seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    cpu = accept_thread.seconds() - cpu_before;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  EXPECT_LT(cpu, 0.2 * wall) << "CPU seconds of the accept thread in " << wall << " s short of descriptors";
  // Descriptors free again: the connection that waited is served.
  waiting->set_read_timeout(10s);
  EXPECT_TRUE(waiting->hello(token_));
  EXPECT_TRUE(std::holds_alternative<RootsOk>(waiting->must(Roots{})));

  // A stop while the thread waits for descriptors still ends it.
  SoftLimit files(RLIMIT_NOFILE, one_more_descriptor());
  Client another(listener_->port());
  ASSERT_TRUE(another.connected());
  std::this_thread::sleep_for(200ms);
  listener_->stop();
}

}  // namespace
}  // namespace tr::files
