/*
 * Follows a deep link from raw text to the app: text becomes a serialised absolute URL, is
 * filtered by scheme and length, then is queued, announced to the event sink and answered by
 * showing the main window. The parsing functions are checked with tables, the handlers through a
 * fixture whose fake sink and windows share one log. The two filters act at different stages: an
 * unparsable URL voids its whole payload, while a parsable URL of another scheme is dropped alone.
 */
#include "tr/shell/deep_links.hpp"

#include <gtest/gtest.h>

#include "shell_fakes.hpp"

namespace tr::shell {
namespace {

using testing::FakeWindows;
using testing::Log;
using testing::LoggingSink;
using Lines = std::vector<std::string>;

TEST(ParseAbsoluteUrl, SerialisesAsTheUrlStandardDoes) {
  struct Case {
    std::string_view name, input;
    std::optional<std::string> expected;
  } cases[] = {
      {"scheme lower-cased", "TOVAK:x", "tovak:x"},
      {"mixed case scheme, rest kept", "Pairing://Host/Path?Q=A#F", "pairing://Host/Path?Q=A#F"},
      {"outer blanks and controls trimmed", " \x01tovak:abc \n", "tovak:abc"},
      {"tabs and line breaks inside removed", "tov\tak:a\nb\rc", "tovak:abc"},
      {"opaque path keeps blanks", "tovak:a b", "tovak:a b"},
      {"query blank encoded", "tovak:x?a b", "tovak:x?a%20b"},
      {"fragment backquote encoded", "tovak:x#a`b", "tovak:x#a%60b"},
      {"non-ASCII percent-encoded", "tovak:caf\xC3\xA9", "tovak:caf%C3%A9"},
      {"dot segments resolved", "tovak://h/a/./b/../c", "tovak://h/a/c"},
      {"port leading zeros dropped", "tovak://h:0080/", "tovak://h:80/"},
      {"empty authority", "tovak:///x", "tovak:///x"},
      {"userinfo encoded", "tovak://a b@h", "tovak://a%20b@h"},
      {"no colon", "tovak", std::nullopt},
      {"relative", "/path/only", std::nullopt},
      {"scheme starting with a digit", "1tovak:x", std::nullopt},
      {"bad character in scheme", "to_vak:x", std::nullopt},
      {"forbidden host character", "tovak://a<b/", std::nullopt},
      {"port too large", "tovak://h:65536/", std::nullopt},
      {"port not a number", "tovak://h:8x/", std::nullopt},
      {"invalid UTF-8", "tovak:\xFF", std::nullopt},
      {"special scheme refused", "https://example.com/", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_absolute_url(c.input), c.expected);
  }
}

TEST(DeepLinkAccepted, SchemeExactAndLengthBound) {
  // "tovak:" is 6 bytes, so 4090 letters bring the text to exactly kMaxDeepLinkBytes; one more
  // letter must be refused.
  const std::string at_limit = "tovak:" + std::string(kMaxDeepLinkBytes - 6, 'a');
  const std::string over_limit = at_limit + "a";
  struct Case {
    std::string_view name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"tovak", "tovak:x", true},
      {"pairing", "pairing://join/123", true},
      {"scheme that only begins with pairing", "pairingx:", false},
      {"scheme that only begins with tovak", "tovakx:y", false},
      {"other scheme", "mailto:a@b", false},
      {"upper case is not normalised here", "TOVAK:x", false},
      {"4096 bytes", at_limit, true},
      {"4097 bytes", over_limit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deep_link_accepted(c.text), c.accepted);
  }
  // The boundary texts are built from the constant and would follow it to any value; this pins the
  // limit itself at 4096.
  ASSERT_EQ(at_limit.size(), 4096u);
}

// The log must stay the first member: sink and windows are initialised from it, and members are
// initialised in the order of their declaration.
struct DeepLinkFixture {
  std::shared_ptr<Log> log = std::make_shared<Log>();
  ipc::DeepLinkQueue queue;
  LoggingSink sink{log};
  FakeWindows windows{log};
};

TEST(HandleDeepLinks, QueuesAnnouncesAndRaisesEachAcceptedLinkInOrder) {
  DeepLinkFixture f;
  const std::vector<std::string> urls = {"tovak:one", "mailto:x@y", "pairing:two"};
  handle_deep_links(f.queue, &f.sink, &f.windows, urls);
  // Each link is finished, emit then show, before the next begins. The mailto link leaves no line,
  // so a refused link does not raise the window either.
  EXPECT_EQ(f.log->take(), (Lines{"emit pairing://open \"tovak:one\"", "show main",
                                  "emit pairing://open \"pairing:two\"", "show main"}));
  EXPECT_EQ(f.queue.take_all(), (std::vector<std::string>{"tovak:one", "pairing:two"}));
}

TEST(HandleDeepLinks, NineLinksLeaveTheLastEightOldestFirst) {
  DeepLinkFixture f;
  std::vector<std::string> urls;
  for (int i = 1; i <= 9; ++i) urls.push_back("tovak:" + std::to_string(i));
  // Sink and windows may both be null; the links are still queued.
  handle_deep_links(f.queue, nullptr, nullptr, urls);
  // The queue holds eight, so the ninth link pushes out the oldest: "tovak:1" goes and "tovak:2"
  // to "tovak:9" remain.
  std::vector<std::string> expected(urls.begin() + 1, urls.end());
  EXPECT_EQ(f.queue.take_all(), expected);
  // Taking the links also empties the queue, so no link is delivered twice.
  EXPECT_TRUE(f.queue.take_all().empty());
}

TEST(HandleDeepLinks, AFailedEmitStillQueuesAndRaises) {
  DeepLinkFixture f;
  // The fake sink logs the event before it returns the error, which is why the emit line is still
  // expected below.
  f.sink.fail = true;
  const std::vector<std::string> urls = {"tovak:x"};
  handle_deep_links(f.queue, &f.sink, &f.windows, urls);
  EXPECT_EQ(f.log->take(), (Lines{"emit pairing://open \"tovak:x\"", "show main"}));
  EXPECT_EQ(f.queue.take_all().size(), 1u);
}

// An empty array is a valid payload with no links and gives an empty vector; nullopt is kept for a
// payload that is refused as a whole.
TEST(DeepLinkPayload, AllOrNothing) {
  struct Case {
    std::string_view name, payload;
    std::optional<std::vector<std::string>> expected;
  } cases[] = {
      {"two links", R"( [ "TOVAK:a" , "pairing:b" ] )", std::vector<std::string>{"tovak:a", "pairing:b"}},
      {"empty array", "[]", std::vector<std::string>{}},
      {"other schemes parse (filtered later)", R"(["mailto:x@y"])", std::vector<std::string>{"mailto:x@y"}},
      {"web and file links beside the app's own",
       R"(["tovak:a","HTTPS://Example.com/page?q","file:///tmp/x","pairing:b"])",
       std::vector<std::string>{"tovak:a", "https://example.com/page?q", "file:///tmp/x", "pairing:b"}},
      {"a web link without a host is invalid", R"(["tovak:a","https://"])", std::nullopt},
      {"a web link with a bad port is invalid", R"(["tovak:a","http://h:99999/"])", std::nullopt},
      {"one invalid URL among valid ones", R"(["tovak:a","not a url","tovak:b"])", std::nullopt},
      {"non-string element", R"(["tovak:a",1])", std::nullopt},
      {"not an array", R"("tovak:a")", std::nullopt},
      {"trailing text", R"(["tovak:a"] x)", std::nullopt},
      {"not JSON", "tovak:a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_deep_link_payload(c.payload), c.expected);
  }
}

TEST(DeepLinkEvent, InvalidPayloadHandlesNoneOfItsLinks) {
  DeepLinkFixture f;
  // "::" has no scheme and cannot be parsed, so the good link beside it is neither queued nor
  // announced.
  on_deep_link_event(f.queue, &f.sink, &f.windows, R"(["tovak:a","::"])");
  EXPECT_TRUE(f.log->take().empty());
  EXPECT_TRUE(f.queue.take_all().empty());
  // Parsing lower-cases "Tovak:a" before the exact scheme comparison, which would refuse the
  // upper-case form; "pairingx:b" parses but is then skipped.
  on_deep_link_event(f.queue, &f.sink, &f.windows, R"(["Tovak:a","pairingx:b"])");
  EXPECT_EQ(f.queue.take_all(), (std::vector<std::string>{"tovak:a"}));
}

TEST(DeepLinkEvent, LinksOfOtherSchemesAreSkippedOneByOne) {
  DeepLinkFixture f;
  on_deep_link_event(f.queue, &f.sink, &f.windows, R"(["tovak:a","https://example.com/","pairing:b"])");
  EXPECT_EQ(f.log->take(),
            (Lines{"emit pairing://open \"tovak:a\"", "show main", "emit pairing://open \"pairing:b\"", "show main"}));
  EXPECT_EQ(f.queue.take_all(), (std::vector<std::string>{"tovak:a", "pairing:b"}));
}

TEST(LinksInArguments, OnlyUrlsOfTheProgramsSchemes) {
  const std::string_view schemes[] = {"tovak", "pairing"};
  const std::vector<std::string> args = {"--headless", "TOVAK://join/1", "/tmp/file",
                                         "https://x/", "pairing:2",      "pairingx:3"};
  EXPECT_EQ(links_in_arguments(args, schemes), (std::vector<std::string>{"tovak://join/1", "pairing:2"}));
  // The result has the shape parse_deep_link_payload reads: a JSON array of strings.
  EXPECT_EQ(deep_link_payload(links_in_arguments(args, schemes)), R"(["tovak://join/1","pairing:2"])");
}

}  // namespace
}  // namespace tr::shell
