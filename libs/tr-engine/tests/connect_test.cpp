/*
 * Checks how typed connection details are cleaned up and which sentence the user gets when
 * connecting fails. The cases are tables run through the input helpers, the error translation and
 * connect_remote itself, without a service behind them.
 */
#include "tr/engine/connect.hpp"

#include <gtest/gtest.h>

namespace tr::engine {
namespace {

// Covers both helpers in a row: separators go first, then the digits are read as a 64-bit number.
// 18446744073709551615 is the largest that fits; one more gives no id instead of wrapping to 0.
TEST(ConnectInput, DeviceIdDigitsBecomeANumber) {
  struct Case {
    const char* typed;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {"123 456 789", 123456789},
      {"123-456-789", 123456789},
      {"0123456789", 123456789},  // the leading zero is dropped by the number, not by the digits
      {"12345", 12345},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"123456789012345678901", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_device_id(device_id_digits(c.typed)), c.id) << c.typed;
}

TEST(ConnectInput, CodeLosesOnlySurroundingWhiteSpace) {
  struct Case {
    const char* typed;
    const char* sent;
  };
  // The literals are split after the escapes because a hex escape takes in every hex digit that
  // follows: "\xA0ABC" would read ABC as part of the escape.
  const Case cases[] = {
      {"  ABC-DEF \n", "ABC-DEF"},
      {"abc-def", "abc-def"},  // no case folding
      {"\xC2\xA0"
       "ABC DEF"
       "\xE3\x80\x80",
       "ABC DEF"},  // no-break and ideographic spaces
      {" \t\r\n", ""},
      {"\xFF"
       "X ",
       "\xFF"
       "X"},  // a broken byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(trim_secret(c.typed), c.sent) << c.typed;
}

TEST(ConnectInput, ServiceRefusalOfTheCodeGetsItsOwnSentence) {
  struct Case {
    rdv_client::RdvError error;
    std::string text;
  };
  // Status 403 alone does not decide the text: the refused code gets its own sentence, while a ban
  // with the same status keeps the service's message.
  const Case cases[] = {
      {rdv_client::RdvError::with_status(403, "invalid device id or code"), std::string(kCodeMismatchText)},
      {rdv_client::RdvError::with_status(403, "device is banned"),
       rdv_client::RdvError::with_status(403, "device is banned").message()},
      {rdv_client::RdvError::unreachable("connection refused"),
       rdv_client::RdvError::unreachable("connection refused").message()},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_error_text(c.error), c.text) << c.error.message();
}

TEST(ConnectRemote, InputErrorsComeBeforeAnyRequest) {
  struct Case {
    const char* digits;
    SecretKind kind;
    std::string_view text;
  };
  // The password case has a good id, so only its kind can be the reason for refusal. The last id
  // has 21 digits, too many for 64 bits.
  const Case cases[] = {
      {"123456789", SecretKind::Password, kPasswordNotSupportedText},
      {"", SecretKind::OneTimeCode, kBadDeviceIdText},
      {"999999999999999999999", SecretKind::OneTimeCode, kBadDeviceIdText},
  };
  // No worker: reaching the service would crash the test.
  const RemoteConnect context{};
  for (const auto& c : cases) {
    auto r = connect_remote(context, c.digits, "ABC-DEF", c.kind);
    ASSERT_FALSE(r.ok()) << c.digits;
    EXPECT_EQ(r.error(), c.text) << c.digits;
  }
}

}  // namespace
}  // namespace tr::engine
