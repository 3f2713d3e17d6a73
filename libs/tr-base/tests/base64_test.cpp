#include "tr/base/base64.hpp"

#include <gtest/gtest.h>

namespace tr::base {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(to_base64(as_bytes(plain)), text) << plain;
    auto back = from_base64(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base64, RefusesAllButTheCanonicalForm) {
  const std::pair<const char*, std::string> cases[] = {
      {"padding removed", "Zg"},
      {"one pad of two missing", "Zg="},
      {"white space inside", "Zm9v Yg=="},
      {"line break inside", "Zm9v\nYg=="},
      {"surrounding blank", " Zm9v"},
      {"url-safe alphabet", "-_8="},
      {"padding in the middle", "Zg==Zm9v"},
      {"non-zero trailing bits, one pad", "Zm9="},
      {"non-zero trailing bits, two pads", "Zh=="},
      {"only padding", "===="},
      {"three pads", "Z==="},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(from_base64(text)) << what;
}

}  // namespace
}  // namespace tr::base
