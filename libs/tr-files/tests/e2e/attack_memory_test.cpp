// A file service in its own process under attacks meant to make it hold
// memory: frames announced before any token, and tree walks of folders made
// to be as deep or as wide as the file system allows. Its peak resident size
// may grow by less than 16 MiB in each. Each walk is measured in a server of
// its own: the sanitizer's allocator keeps freed memory for blocks of the
// same size only, so one walk after another would add up.
//
// The child runs without AddressSanitizer's quarantine of freed memory: the
// quarantine keeps up to 256 MiB of it resident, which would be measured as
// the program's own.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "file_server_process.hpp"
#include "tr/files/beneath.hpp"

namespace tr::files {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const char* const kRootVar = "TR_FILES_ATTACK_ROOT";
const std::string kToken(64, 'a');
const int kChild = serve_if_child(kRootVar, kToken);

constexpr std::uint64_t kGrowthLimitKib = 16 * 1024;

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// The child's resident size now, with its peak reset, so that VmHWM tells
// what happened from here on.
std::uint64_t resident_now(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return status_kib(pid, "VmRSS");
}

std::uint64_t growth_since(pid_t pid, std::uint64_t before_kib) {
  const std::uint64_t peak = std::max(status_kib(pid, "VmHWM"), status_kib(pid, "VmRSS"));
  return peak - std::min(peak, before_kib);
}

class AttackMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kChild, 0);
    base_ = make_temp_dir(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
    root_ = base_ + "/share";
    fs::create_directories(root_);
  }
  void TearDown() override {
    server_.reset();
    // Deeper than any path the standard library can still name: removed
    // through descriptors.
    UniqueFd top(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    (void)remove_tree_at(top.get(), "share");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  void start() {
    server_ = std::make_unique<FileServerProcess>(kRootVar, root_, "attack-server",
                                                  std::vector<std::string>{"ASAN_OPTIONS=" + asan_options()});
  }
  static std::string asan_options() {
    const char* given = std::getenv("ASAN_OPTIONS");
    return std::string(given ? given : "") + (given && *given ? ":" : "") +
           "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  }
  // A chain of `levels` folders named `name` below `at`; the deepest stays open.
  static UniqueFd make_chain(int at, int levels, const std::string& name) {
    UniqueFd cur(::fcntl(at, F_DUPFD_CLOEXEC, 3));
    for (int i = 0; i < levels; ++i) {
      EXPECT_EQ(::mkdirat(cur.get(), name.c_str(), 0700), 0) << i;
      cur.reset(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      EXPECT_TRUE(cur.valid()) << i;
    }
    return cur;
  }
  // An authenticated connection that has run one request, so that what a
  // connection costs anyway is spent before the measurement.
  std::unique_ptr<Client> connect() {
    auto c = std::make_unique<Client>(server_->port());
    EXPECT_TRUE(c->hello(kToken));
    EXPECT_TRUE(std::holds_alternative<RootsOk>(c->must(Roots{})));
    return c;
  }
  // One request to a new server; its reply and how much the server grew.
  std::pair<Msg, std::uint64_t> measured(const Msg& request) {
    start();
    auto cl = connect();
    const std::uint64_t before = resident_now(server_->pid());
    Msg reply = cl->must(request);
    const std::uint64_t grown = growth_since(server_->pid(), before);
    std::printf("%s: resident growth %llu KiB (from %llu KiB)\n", std::string(msg_tag(request)).c_str(),
                static_cast<unsigned long long>(grown), static_cast<unsigned long long>(before));
    server_.reset();
    return {std::move(reply), grown};
  }

  std::string base_, root_;
  std::unique_ptr<FileServerProcess> server_;
};

TEST_F(AttackMemory, FramesAnnouncedBeforeTheTokenCostWhatArrived) {
  start();
  auto warm = connect();
  auto header = [](std::uint32_t j, std::uint32_t p) {
    std::string h(8, '\0');
    tr::base::store_be(reinterpret_cast<std::uint8_t*>(h.data()), j);
    tr::base::store_be(reinterpret_cast<std::uint8_t*>(h.data()) + 4, p);
    return h;
  };
  const std::uint64_t before = resident_now(server_->pid());
  // 16 connections announcing a 64 MiB payload after two bytes of JSON, 16
  // announcing 4 MiB of JSON of which two bytes come; all stay open.
  std::vector<int> attackers;
  for (int i = 0; i < 32; ++i) {
    const std::string bytes = (i < 16 ? header(2, 64u << 20) : header(4u << 20, 0)) + "{}";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    attackers.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  const std::uint64_t grown = growth_since(server_->pid(), before);
  std::printf("frames before the token: resident growth %llu KiB (from %llu KiB)\n",
              static_cast<unsigned long long>(grown), static_cast<unsigned long long>(before));
  EXPECT_LT(grown, kGrowthLimitKib);
  for (int fd : attackers) ::close(fd);
  EXPECT_TRUE(std::holds_alternative<RootsOk>(warm->must(Roots{})));
}

TEST_F(AttackMemory, WalksOfAChainThirtyThousandFoldersDeep) {
  {
    UniqueFd share(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    make_chain(share.get(), 30'000, "d");
  }
  for (const Msg& request : {Msg{Tree{"r1", "", 200'000}}, Msg{Search{"r1", "", "nothing-matches", 1000}}}) {
    auto [reply, grown] = measured(request);
    EXPECT_TRUE(std::holds_alternative<Error>(reply)) << msg_tag(request) << " answered " << msg_tag(reply);
    if (std::holds_alternative<Error>(reply)) {
      EXPECT_EQ(err_text(reply), "badRequest: folder tree too large: more than 1024 levels deep") << msg_tag(request);
    }
    EXPECT_LT(grown, kGrowthLimitKib) << msg_tag(request);
  }
}

TEST_F(AttackMemory, WalksOfTwentyThousandFoldersWithLongPaths) {
  // Twelve levels of 250-character names, then 20,000 folders of 200-character
  // names side by side: each folder's path is about 3.2 KB.
  {
    UniqueFd share(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd deepest = make_chain(share.get(), 12, std::string(250, 'p'));
    for (int i = 0; i < 20'000; ++i) {
      std::string name = std::to_string(i);
      name.resize(200, 'w');
      ASSERT_EQ(::mkdirat(deepest.get(), name.c_str(), 0700), 0) << i;
    }
  }
  {
    auto [tree, grown] = measured(Tree{"r1", "", 200'000});
    ASSERT_TRUE(std::holds_alternative<Entries>(tree)) << err_text(tree);
    EXPECT_TRUE(std::get<Entries>(tree).truncated) << "cut to one frame";
    EXPECT_GT(std::get<Entries>(tree).entries.size(), 1000u);
    EXPECT_LT(grown, kGrowthLimitKib);
  }
  {
    // Folders side by side share their parent's path while they wait: all
    // 20,000 are walked.
    auto [search, grown] = measured(Search{"r1", "", "nothing-matches", 1000});
    ASSERT_TRUE(std::holds_alternative<Entries>(search)) << err_text(search);
    EXPECT_TRUE(std::get<Entries>(search).entries.empty());
    EXPECT_FALSE(std::get<Entries>(search).truncated);
    EXPECT_LT(grown, kGrowthLimitKib);
  }
}

}  // namespace
}  // namespace tr::files
