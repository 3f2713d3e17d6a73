/*
 * Checks how a fleet member token is recognised, stored, read back and cleared. The fixture cases
 * build a FleetTokenStore from a keyring and an optional file path, then drive it through the set,
 * read, sign-out and connection functions. A token goes to the keyring when that works, to the
 * file when the keyring is unavailable, and is refused when there is neither. The in-memory
 * keyring can be told to fail, which selects the path under test.
 */
#include "tr/accounts/fleet_token.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tr/base/file.hpp"
#include "tr/host_service/memory_credential_store.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::accounts {
namespace {

using host_service::CredentialError;
using host_service::MemoryCredentialStore;

// The length limit counts the prefix: 4 + 124 = 128 characters pass and 129 do not. The prefix is
// case-sensitive and may stand alone, and slashes and underscores are accepted after it.
TEST(FleetTokenForm, PrefixLengthAndCharacters) {
  const std::pair<std::string, bool> cases[] = {
      {"tfm_abc123", true},
      {"tfm_org/7/member_XYZ", true},
      {"tfm_", true},
      {"tfm_" + std::string(124, 'a'), true},
      {"tfm_" + std::string(125, 'a'), false},
      {"tfm", false},
      {"tfm_a-b", false},
      {"tfm_a+b=", false},
      {"tfm_a b", false},
      {"xfm_abc", false},
      {"TFM_abc", false},
      {"", false},
  };
  for (const auto& [token, ok] : cases) EXPECT_EQ(is_fleet_member_token(token), ok) << token;
}

// Keeps the permission bits only, so results compare directly with octal modes. A failed stat is
// recorded but does not stop the test; the zeroed struct then gives mode 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class FleetToken : public ::testing::Test {
 protected:
  // Declared before file, whose initialiser calls dir.path(). The "data" folder is not made here,
  // so cases that write the file themselves create it first.
  testsupport::TempDir dir{"tr-fleet-token"};
  std::filesystem::path file = dir.path() / "data" / "fleet_token";
  std::shared_ptr<MemoryCredentialStore> keyring = std::make_shared<MemoryCredentialStore>();
};

TEST_F(FleetToken, KeptInTheCredentialStoreAndNeverShownToThePage) {
  FleetTokenStore tokens(keyring, file);
  ASSERT_TRUE(fleet_set_token(tokens, "  tfm_abc/def \n").ok());
  EXPECT_EQ(*keyring->get(kFleetTokenAccount), std::optional<std::string>("tfm_abc/def"));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(read_fleet_token(tokens), "tfm_abc/def");
  auto conn = fleet_connection(tokens, "https://rdv.example.com//");
  // The file it is read from too, as a person may save the token there.
  EXPECT_EQ(base::dump_json(conn),
            R"({"base":"https://rdv.example.com","signed_in":true,"tokenFile":")" + file.string() + R"("})");
  // Without a file path the key is still present, with a null value.
  EXPECT_EQ(fleet_connection(FleetTokenStore(keyring, std::nullopt), "b")["tokenFile"], nullptr)
      << "no data folder, no file";

  EXPECT_EQ(fleet_set_token(tokens, "tfm_bad-token").error(), "not a fleet member token");
  EXPECT_EQ(read_fleet_token(tokens), "tfm_abc/def") << "a refused token changes nothing";

  ASSERT_TRUE(fleet_sign_out(tokens).ok());
  EXPECT_EQ(read_fleet_token(tokens), "");
  EXPECT_EQ(fleet_connection(tokens, "b")["signed_in"], false);
  EXPECT_TRUE(fleet_sign_out(tokens).ok()) << "signing out twice is fine";
}

TEST_F(FleetToken, FallsBackToAnOwnerOnlyFileWithoutACredentialStore) {
  keyring->fail_with(CredentialError::unavailable("no Secret Service"));
  FleetTokenStore tokens(keyring, file);
  std::filesystem::create_directories(file.parent_path());
  // A readable-by-all file is put in place first, so that a write which merely kept the existing
  // mode would fail the 0600 check below.
  ASSERT_TRUE(base::write_file_atomic(file, "old", 0644).ok());
  ASSERT_EQ(mode_of(file), 0644u);

  ASSERT_TRUE(fleet_set_token(tokens, "tfm_new\n").ok());
  EXPECT_EQ(*base::read_file(file), "tfm_new");
  EXPECT_EQ(mode_of(file), 0600u) << "older permissions are not kept";
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // Edited by hand with a line end: read back trimmed.
  ASSERT_TRUE(base::write_file_atomic(file, "tfm_hand\n", 0600).ok());
  EXPECT_EQ(read_fleet_token(tokens), "tfm_hand");

  ASSERT_TRUE(fleet_sign_out(tokens).ok());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(read_fleet_token(tokens), "");
}

TEST_F(FleetToken, StoreFailuresAreReportedNotPapered) {
  FleetTokenStore tokens(keyring, file);
  // Refused writes differ from an unavailable keyring: the error reaches the caller and the file
  // fallback is not used.
  keyring->fail_writes(true);
  EXPECT_EQ(fleet_set_token(tokens, "tfm_x").error(), "write refused");
  EXPECT_FALSE(std::filesystem::exists(file)) << "a refusing keyring is not a reason to write the file";

  // A token in the file from before the keyring was there goes when the keyring takes one.
  keyring->fail_writes(false);
  std::filesystem::create_directories(file.parent_path());
  ASSERT_TRUE(base::write_file_atomic(file, "tfm_old", 0600).ok());
  // The keyring holds nothing yet, so the read falls through to the file.
  EXPECT_EQ(read_fleet_token(tokens), "tfm_old");
  ASSERT_TRUE(fleet_set_token(tokens, "tfm_new").ok());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(read_fleet_token(tokens), "tfm_new");
}

TEST_F(FleetToken, UnknownDataFolder) {
  // With neither keyring nor file, changes fail with an error while reads just report signed out.
  FleetTokenStore tokens(nullptr, std::nullopt);
  EXPECT_EQ(fleet_set_token(tokens, "tfm_x").error(), "unknown path");
  EXPECT_EQ(fleet_sign_out(tokens).error(), "unknown path");
  EXPECT_EQ(read_fleet_token(tokens), "");
  EXPECT_EQ(fleet_connection(tokens, "b")["signed_in"], false);
}

}  // namespace
}  // namespace tr::accounts
