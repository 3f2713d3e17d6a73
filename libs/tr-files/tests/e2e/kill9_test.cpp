// The server is killed with SIGKILL at random points of an upload; a new
// server on the same folder resumes it. Every chunk acknowledged before the
// last acknowledged flush must survive, and the committed file must be the
// uploaded one.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "file_server_process.hpp"

namespace tr::files {
namespace {

using namespace testing;

const char* const kRootVar = "TR_FILES_KILL9_ROOT";
const std::string kToken(64, 'k');

const int kChild = serve_if_child(kRootVar, kToken);

class ServerProcess : public FileServerProcess {
 public:
  explicit ServerProcess(const std::string& root) : FileServerProcess(kRootVar, root, "kill9-server") {}
};

TEST(Kill9, ResumeAfterSigkillLosesNothingAcknowledged) {
  ASSERT_EQ(kChild, 0);
  std::string base = make_temp_dir();
  std::string root = base + "/share";
  fs::create_directories(root);
  constexpr std::uint32_t kChunk = 65536;
  std::mt19937_64 rng(20261213);
  int killed_mid_upload = 0;
  for (int trial = 0; trial < 50; ++trial) {
    std::string data = random_bytes(kChunk * (4 + rng() % 20) + rng() % kChunk, rng());
    std::string path = "t" + std::to_string(trial % 7) + "/file.bin";  // later trials reuse old partial files
    std::uint32_t count = static_cast<std::uint32_t>((data.size() + kChunk - 1) / kChunk);
    std::vector<std::string> hashes;
    for (std::uint32_t i = 0; i < count; ++i)
      hashes.push_back(tr::base::blake3_hex(tr::base::as_bytes(data).subspan(
          std::size_t{i} * kChunk, std::min<std::size_t>(kChunk, data.size() - std::size_t{i} * kChunk))));
    auto piece = [&](std::uint32_t i) {
      return tr::base::as_bytes(data).subspan(std::size_t{i} * kChunk,
                                              std::min<std::size_t>(kChunk, data.size() - std::size_t{i} * kChunk));
    };
    PutSpec spec{"r1", path, data.size(), 1'600'000'000'000 + trial, kChunk, ConflictPolicy::Overwrite, false};

    std::vector<std::uint32_t> durable;  // acknowledged before the last acknowledged flush
    {
      ServerProcess server(root);
      Client cl(server.port());
      ASSERT_TRUE(cl.hello(kToken));
      // The kill lands a little after a random number of acknowledged
      // chunks, while the client keeps sending: inside chunk writes, flushes
      // and the opening of the part alike.
      std::atomic<std::uint32_t> progress{0};
      const std::uint32_t kill_after = static_cast<std::uint32_t>(rng() % (count + 2));
      const std::uint32_t delay_us = static_cast<std::uint32_t>(rng() % 3000);
      std::thread killer([&] {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (progress.load() < kill_after && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        ::kill(server.pid(), SIGKILL);
      });
      std::vector<std::uint32_t> order(count);
      for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<std::uint32_t> acked;
      auto ready = cl.exchange(PutBegin{spec});
      if (ready.ok() && std::holds_alternative<PutReady>(*ready)) {
        std::string id = std::get<PutReady>(*ready).upload_id;
        for (std::size_t k = 0; k < order.size(); ++k) {
          auto ack = cl.exchange(PutChunk{id, order[k], hashes[order[k]]}, piece(order[k]));
          if (!ack.ok()) break;
          ASSERT_TRUE(std::holds_alternative<ChunkAck>(*ack)) << err_text(*ack);
          acked.push_back(order[k]);
          progress.store(static_cast<std::uint32_t>(acked.size()));
          if (k % 5 == 4) {
            auto f = cl.exchange(PutFlush{id});
            if (!f.ok()) break;
            ASSERT_TRUE(std::holds_alternative<Ok>(*f)) << err_text(*f);
            durable = acked;
          }
        }
        if (acked.size() < count) {
          ++killed_mid_upload;
        } else {
          // All chunks are in: the kill may now land inside the commit.
          progress.store(count + 1);
          (void)cl.exchange(PutCommit{id, VerifyMode::Full, hashes});
        }
      }
      progress.store(count + 2);
      killer.join();
      server.kill_now();
    }

    ServerProcess server(root);
    Client cl(server.port());
    ASSERT_TRUE(cl.hello(kToken));
    auto ready = std::get<PutReady>(cl.must(PutBegin{spec}));
    ASSERT_EQ(ready.have.size(), count);
    // A commit that finished before the kill leaves the file in place and no
    // partial file: the new upload then starts afresh, which loses nothing.
    bool committed_before = read_file(root + "/" + path) == data;
    if (!committed_before) {
      for (auto i : durable) EXPECT_EQ(ready.have[i], hashes[i]) << "trial " << trial << " chunk " << i;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      if (ready.have[i]) {
        EXPECT_EQ(*ready.have[i], hashes[i]) << "trial " << trial << " chunk " << i;
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<ChunkAck>(cl.must(PutChunk{ready.upload_id, i, hashes[i]}, piece(i))));
    }
    auto done = cl.must(PutCommit{ready.upload_id, VerifyMode::Full, hashes});
    ASSERT_TRUE(std::holds_alternative<Committed>(done)) << err_text(done);
    EXPECT_TRUE(std::get<Committed>(done).bad.empty()) << "trial " << trial;
    std::vector<std::optional<std::string>> opt(hashes.begin(), hashes.end());
    EXPECT_EQ(std::get<Committed>(done).root_hash, root_hash_of(opt)) << "trial " << trial;
    EXPECT_EQ(tr::base::blake3_hex(tr::base::as_bytes(read_file(root + "/" + path))),
              tr::base::blake3_hex(tr::base::as_bytes(data)))
        << "trial " << trial;
  }
  EXPECT_GE(killed_mid_upload, 20) << "most kills should land inside the upload";
  fs::remove_all(base);
}

}  // namespace
}  // namespace tr::files
