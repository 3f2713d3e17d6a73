#include "tr/rdv_client/device_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tr/base/file.hpp"
#include "tr/base/hex.hpp"

namespace tr::rdv_client {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// RFC 8032 test 1: the public key of that seed.
constexpr const char* kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

class DeviceKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tr-devkey-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ / "device.key";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  std::string content() { return base::read_file(path_).value_or("<unreadable>"); }
  fs::path dir_, path_;
};

TEST_F(DeviceKeyFile, AcceptedSpellingsLoadTheSameKeyWithoutRewriting) {
  std::string upper = kSeedHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& text : {std::string(kSeedHex) + "\n", "\n\n  " + upper + "  \n\n", std::string(kSeedHex)}) {
    write(text);
    DeviceKey key = load_device_key(path_);
    EXPECT_EQ(base::to_hex(key.public_key()), kPublicHex) << text;
    EXPECT_EQ(content(), text) << "a usable file is not rewritten";
  }
}

TEST_F(DeviceKeyFile, UnusableContentIsKeptAsideAndReplaced) {
  const std::string seed = kSeedHex;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"62 digits", seed.substr(0, 62)},
      {"63 digits", seed.substr(0, 63)},
      {"66 digits", seed + "ab"},
      {"empty", ""},
      {"non-hex character", seed.substr(0, 63) + "g"},
      {"not UTF-8", std::string("\xff\xfe", 2)},
  };
  int n = 0;
  for (const auto& c : cases) {
    write(c.text);
    DeviceKey key = load_device_key(path_);
    EXPECT_NE(base::to_hex(key.public_key()), kPublicHex) << c.name;
    EXPECT_EQ(content(), base::to_hex(key.seed()) + "\n") << c.name;
    EXPECT_EQ(content().size(), 65u) << c.name;
    // Each unusable file gets the next free name; none replaces an earlier one.
    const std::string aside = path_.string() + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
    ++n;
    EXPECT_EQ(base::read_file(aside).value_or("<missing>"), c.text) << c.name;
    EXPECT_EQ(base::read_file(path_.string() + ".bad").value_or("<missing>"), cases[0].text) << c.name;
    // The new key is what the next run loads.
    EXPECT_EQ(load_device_key(path_).public_key(), key.public_key()) << c.name;
  }
}

TEST_F(DeviceKeyFile, MissingFileGetsAnOwnerOnlyKeyInNewFolders) {
  path_ = dir_ / "a" / "b" / "device.key";
  DeviceKey key = load_device_key(path_);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_device_key(path_).public_key(), key.public_key());
}

// Two processes of the program starting at the same moment with no key yet
// (the person's program and the host service agent at the first login): one
// key, the one on file, so that they are one device.
TEST_F(DeviceKeyFile, StartsAtTheSameMomentMakeOneKey) {
  constexpr int kRounds = 40;
  constexpr int kStarts = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    path_ = dir_ / ("round" + std::to_string(round)) / "device.key";
    std::vector<std::optional<PublicKey>> keys(kStarts);
    std::atomic<int> ready{0};
    {
      std::vector<std::jthread> starts;
      for (int i = 0; i < kStarts; ++i) {
        starts.emplace_back([&, i] {
          ready.fetch_add(1);
          while (ready.load() < kStarts) std::this_thread::yield();
          keys[i] = load_device_key(path_).public_key();
        });
      }
    }
    const PublicKey on_file = load_device_key(path_).public_key();
    for (int i = 0; i < kStarts; ++i) EXPECT_EQ(keys[i], on_file) << "start " << i << " has a key of its own";
  }
}

TEST_F(DeviceKeyFile, AFileThatCannotBeReadIsNeverOverwritten) {
  // A directory in the key's place stands for any read error that is not
  // "missing": the key may still be there, so nothing is written.
  fs::create_directory(path_);
  DeviceKey a = load_device_key(path_);
  DeviceKey b = load_device_key(path_);
  EXPECT_NE(a.public_key(), b.public_key()) << "each run gets a temporary key";
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(DeviceKeyFile, UnwritableFolderGivesATemporaryKeyEachTime) {
  write("x");
  path_ = dir_ / "device.key" / "inner.key";  // parent is a file: nothing can be created
  DeviceKey a = load_device_key(path_);
  DeviceKey b = load_device_key(path_);
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_FALSE(fs::exists(path_));
}

TEST(DeviceKey, SignsAsRfc8032Deterministically) {
  std::array<std::uint8_t, 32> seed{};
  ASSERT_TRUE(base::from_hex_exact(kSeedHex, seed));
  DeviceKey key = DeviceKey::from_seed(seed);
  const std::uint8_t msg[] = {'h', 'i'};
  EXPECT_EQ(key.sign(msg), key.sign(msg));
  // RFC 8032 test 1 signs the empty message.
  EXPECT_EQ(base::to_hex(key.sign({})),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
}

}  // namespace
}  // namespace tr::rdv_client
