/*
 * Exercises the updater from key and signature parsing up to replacing the program on disk,
 * without a network. The early tests feed text straight to the parsers and compare results or
 * error texts. The later ones use UpdateFixture, which joins a test signing key, a temporary
 * folder holding the installed program, and a FakeHttp that answers from a map. A case arranges
 * the replies, usually through offer(), and then runs the check, install, download or self-test
 * against them. Most refusal cases break one thing in an otherwise good setup, so the exact error
 * text shows which rule refused it.
 */
#include "tr/shell/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "tr/base/base64.hpp"
#include "tr/base/file.hpp"
#include "tr/test/update_test_service.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::shell {
namespace {

// ASSERT macros need a function returning void, so an unreadable file is noted here and handed on
// as empty text, which the parsing tests then refuse.
std::string data_file(const std::string& name) {
  auto text = base::read_file(std::filesystem::path(TR_TEST_DATA_DIR) / name);
  EXPECT_TRUE(text.ok()) << name;
  return text ? *text : std::string();
}

TEST(Minisign, TheSampleMadeByTheReleaseToolVerifies) {
  auto key = parse_minisign_public_key(data_file("minisign-sample.pub"));
  ASSERT_TRUE(key.ok()) << key.error();
  auto sig = parse_minisign_signature(data_file("minisign-sample.minisig"));
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_EQ(sig->trusted_comment, "timestamp:1556193335\tfile:test");
  const std::string file = data_file("minisign-sample.txt");
  EXPECT_TRUE(minisign_verify(*key, base::as_bytes(file), *sig).ok());
  // The key line alone is a key too.
  EXPECT_TRUE(parse_minisign_public_key("RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3").ok());
}

// The expected texts also fix the order of the checks. A flipped signature bit or another key
// would spoil the trusted comment's signature as well, yet the file mismatch is what gets
// reported, so the file is checked before the comment. A differing key id is reported as a
// different key even though the key bytes still match.
TEST(Minisign, AnythingAlteredIsRefused) {
  auto key = *parse_minisign_public_key(data_file("minisign-sample.pub"));
  const auto sig = *parse_minisign_signature(data_file("minisign-sample.minisig"));
  struct Case {
    std::string_view name;
    std::string file;
    // Null where the file text itself is the altered part; the loop tests for that before calling.
    std::function<void(MinisignSignature&, MinisignPublicKey&)> alter;
    std::string_view error;
  } cases[] = {
      {"file changed", "tesT", nullptr, "the update's signature does not match the file"},
      {"trusted comment changed", "test", [](auto& s, auto&) { s.trusted_comment += "x"; },
       "the update signature's trusted comment was altered"},
      {"signature bit flipped", "test", [](auto& s, auto&) { s.signature[5] ^= 1; },
       "the update's signature does not match the file"},
      {"other key id", "test", [](auto&, auto& k) { k.key_id[0] ^= 1; }, "the update was signed with a different key"},
      {"other key", "test", [](auto&, auto& k) { k.key[0] ^= 1; }, "the update's signature does not match the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so one alteration does not carry over into the next.
    auto s = sig;
    auto k = key;
    if (c.alter) c.alter(s, k);
    auto r = minisign_verify(k, base::as_bytes(c.file), s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Minisign, MalformedFilesAreRefused) {
  const std::string good = data_file("minisign-sample.minisig");
  // Keeps the length and changes just the algorithm mark, so the refusal must come from reading
  // that mark.
  std::string legacy = good;
  legacy.replace(legacy.find("RUQf"), 4, "RWQf");  // "Ed": signs the raw file
  // For "three lines", the search starts at size - 2 to step over a closing line break; it finds
  // the break before the fourth line, and the cut drops that line.
  struct Case {
    std::string_view name;
    std::string text;
  } cases[] = {
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2))},
      {"no trusted comment prefix",
       [&] {
         std::string t = good;
         // Searching as far as "timestamp" matters: the first line's "untrusted comment:" also
         // contains "trusted comment:", and a shorter search would edit that line instead. The
         // eight characters replaced are "trusted" and its space.
         t.replace(t.find("trusted comment: timestamp"), 8, "trusted-");
         return t;
       }()},
      {"legacy raw-file signature", legacy},
      {"not base64", "untrusted comment: x\n!!!!\ntrusted comment: y\n!!!!\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_minisign_signature(c.text).ok());
  }
  // Sixteen base64 characters hold at most 12 bytes, too few for a 32-byte Ed25519 key.
  EXPECT_FALSE(parse_minisign_public_key("RWQf6LRCGA9i53ml").ok());
  EXPECT_FALSE(parse_minisign_public_key("").ok());
}

// The default endpoint has to equal kFeedUrl below, because FakeHttp looks replies up by the exact
// URL string.
UpdaterSettings settings_with(std::string pubkey, std::string endpoint = "https://rdv.example/updates/latest.json") {
  UpdaterSettings s;
  s.endpoints = {std::move(endpoint)};
  s.pubkey = std::move(pubkey);
  return s;
}

TEST(UpdaterBuild, EndpointOverrideRules) {
  test::MinisignTestKey key;
  const auto settings = settings_with(key.pubkey_setting());
  struct Case {
    std::string_view name;
    std::optional<std::string> env;
    // Holds the resulting endpoint when ok is true and the error text when it is false.
    std::string endpoint_or_error;
    bool ok;
  } cases[] = {
      {"unset", std::nullopt, "https://rdv.example/updates/latest.json", true},
      {"empty", "", "https://rdv.example/updates/latest.json", true},
      {"only blanks", "   \t ", "https://rdv.example/updates/latest.json", true},
      {"https replaces", " https://127.0.0.1:8443/feed.json ", "https://127.0.0.1:8443/feed.json", true},
      {"host lower-cased", "HTTPS://Example.COM", "https://example.com/", true},
      {"plain http", "http://127.0.0.1/feed.json", std::string(kInsecureEndpointText), false},
      {"other scheme", "ftp://x/feed", std::string(kInsecureEndpointText), false},
      {"not a URL", "not a url", "bad TR_UPDATE_ENDPOINT: relative URL without a base", false},
      {"no host", "https://", "bad TR_UPDATE_ENDPOINT: empty host", false},
      {"bad port", "https://h:99999/", "bad TR_UPDATE_ENDPOINT: invalid port number", false},
      {"file URL", "file:///tmp/feed.json", "bad TR_UPDATE_ENDPOINT: invalid URL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = updater_build(settings, c.env);
    ASSERT_EQ(u.ok(), c.ok) << (u ? u->endpoint : u.error());
    EXPECT_EQ(u ? u->endpoint : u.error(), c.endpoint_or_error);
  }
}

// With no override, the configured endpoint is held to the same https rule. The key setting is
// base64 around the minisign key text, so it can fail at two layers: "%%%" does not decode, while
// encoded "hello" decodes but is no key.
TEST(UpdaterBuild, ConfigurationFaults) {
  test::MinisignTestKey key;
  struct Case {
    std::string_view name;
    UpdaterSettings settings;
    std::string error;
  } cases[] = {
      {"configured http endpoint", settings_with(key.pubkey_setting(), "http://rdv.example/u.json"),
       std::string(kInsecureEndpointText)},
      {"no key", settings_with(""), "no update verification key is configured"},
      {"key not base64", settings_with("%%%"), "the update verification key is not base64"},
      {"key not minisign", settings_with(base::base64_encode(base::as_bytes(std::string_view("hello")))),
       "the update key is not a minisign public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = updater_build(c.settings, std::nullopt);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error(), c.error);
  }
}

// Follows semantic versioning order: number parts compare as numbers (0.10.0 is above 0.9.9,
// beta.11 above beta.2), a pre-release sorts below its release, and build metadata does not count.
// A leading "v" is accepted.
TEST(Versions, NewerComparison) {
  struct Case {
    std::string_view candidate, current;
    // Empty when a version cannot be read, which is a different answer from false, "not newer";
    // "1.0" lacks its third number and gives empty.
    std::optional<bool> newer;
  } cases[] = {
      {"0.1.2", "0.1.1", true},
      {"0.1.1", "0.1.1", false},
      {"0.1.0", "0.1.1", false},
      {"0.10.0", "0.9.9", true},
      {"v1.0.0", "0.1.1", true},
      {"0.2.0-beta.1", "0.1.1", true},
      {"0.1.1-rc.1", "0.1.1", false},
      {"0.1.1", "0.1.1-rc.1", true},
      {"1.0.0-beta.11", "1.0.0-beta.2", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", false},
      {"1.0.0+build", "1.0.0", false},
      {"1.0", "0.1.1", std::nullopt},
      {"x.y.z", "0.1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " vs " + std::string(c.current));
    EXPECT_EQ(version_newer(c.candidate, c.current), c.newer);
  }
}

// The hour is written without a leading zero, the fraction loses trailing zeros but keeps at least
// one digit (.250 becomes .25, none becomes .0), and the offset gains seconds. The time stays in
// its own offset and is not converted to UTC. Dates missing from the calendar, hour 24, a missing
// offset and a dot without digits give no result.
TEST(ReleaseDate, RenderedWithItsOffset) {
  struct Case {
    std::string_view input;
    std::optional<std::string> expected;
  } cases[] = {
      {"2026-01-01T00:00:00Z", "2026-01-01 0:00:00.0 +00:00:00"},
      {"2026-03-04T15:06:07.250Z", "2026-03-04 15:06:07.25 +00:00:00"},
      {"2026-03-04T09:06:07.000000001+02:00", "2026-03-04 9:06:07.000000001 +02:00:00"},
      {"2024-02-29T23:59:59-05:30", "2024-02-29 23:59:59.0 -05:30:00"},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-01-01", std::nullopt},
      {"2026-01-01T00:00:00.Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(render_release_date(c.input), c.expected);
  }
}

// Joins the JSON by hand without escaping, so version and url must not contain quotes or
// backslashes. The extra text goes in right after the version and has to bring its own leading
// comma. The signature is passed as plain minisign text and base64-encoded here, as the feed
// carries it.
std::string feed(std::string_view version, std::string_view url, std::string_view minisig,
                 std::string extra = R"(,"notes":"Fixes","pub_date":"2026-01-01T00:00:00Z")") {
  return std::string(R"({"version":")") + std::string(version) + "\"" + extra +
         R"(,"platforms":{"linux-x86_64":{"url":")" + std::string(url) + R"(","signature":")" +
         base::base64_encode(base::as_bytes(minisig)) + R"("}}})";
}

TEST(UpdateFeed, Faults) {
  struct Case {
    std::string_view name;
    std::string text;
    // Compared as a prefix, since some of these errors may go on with further detail.
    std::string_view error_start;
  } cases[] = {
      {"not JSON", "{", "the update feed is not valid JSON"},
      {"no version", R"({"platforms":{}})", "the update feed is not valid: missing field `version`"},
      {"bad version", feed("one", "https://x/f", "s"), "the update feed's version is not valid"},
      {"no platform", R"({"version":"1.0.0","platforms":{"darwin-aarch64":{}}})",
       "the update feed has no release for linux-x86_64"},
      {"bad date", feed("1.0.0", "https://x/f", "s", R"(,"pub_date":"yesterday")"),
       "the update feed's pub_date is not an RFC 3339 time"},
      {"notes not text", feed("1.0.0", "https://x/f", "s", R"(,"notes":5)"), "the update feed is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_update_feed(c.text, kUpdatePlatform);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  // Notes and date are optional: leaving them out gives empty values and no fault, whereas a
  // present but malformed one is refused above. The signature comes back already decoded from
  // base64.
  auto bare = parse_update_feed(feed("1.0.0", "https://x/f", "sig", ""), kUpdatePlatform);
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare->notes, std::nullopt);
  EXPECT_EQ(bare->date, std::nullopt);
  EXPECT_EQ(bare->signature, "sig");
}

// What a signature's trusted comment names: minisign's fields stay as they
// are, order does not matter, and a comment that could be read two ways is refused.
TEST(UpdateSignature, TheTrustedCommentNamesTheRelease) {
  struct Case {
    std::string_view name;
    std::string comment;
    // Holds either the release the comment names or the error text, so one table covers both
    // outcomes.
    base::Result<SignedRelease, std::string> expected;
  };
  // Shared by the cases where version or platform is missing or empty; naming one twice has its
  // own text.
  const std::string unnamed = "the update's signature does not name the version and platform it was made for";
  // Fields are separated by tabs and recognised by how they begin. In "file:version:0.2.0" the
  // field is a file field, so the version inside it is not taken and the comment counts as
  // unnamed.
  const Case cases[] = {
      {"as the release tool writes it", "timestamp:1767225600\tfile:tovak-remote\tversion:0.2.0\tplatform:linux-x86_64",
       SignedRelease{"0.2.0", "linux-x86_64"}},
      {"other order, minisign's hashed mark", "platform:linux-x86_64\tversion:1.0.0-rc.1\ttimestamp:1\thashed",
       SignedRelease{"1.0.0-rc.1", "linux-x86_64"}},
      {"minisign's default comment", "timestamp:1556193335\tfile:test", base::Err{unnamed}},
      {"no platform", "timestamp:1\tversion:0.2.0", base::Err{unnamed}},
      {"empty version", "version:\tplatform:linux-x86_64", base::Err{unnamed}},
      {"version in a file name does not count", "file:version:0.2.0\tplatform:linux-x86_64", base::Err{unnamed}},
      {"version twice", "version:0.2.0\tplatform:linux-x86_64\tversion:0.1.0",
       base::Err{std::string("the update's signature names its version twice")}},
      {"platform twice", "version:0.2.0\tplatform:linux-x86_64\tplatform:windows-x86_64",
       base::Err{std::string("the update's signature names its platform twice")}},
      {"empty", "", base::Err{unnamed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto named = parse_signed_release(c.comment);
    // Stops the test when the outcomes differ, because the lines below read the value or the error
    // of both sides.
    ASSERT_EQ(named.ok(), c.expected.ok()) << (named ? named->version : named.error());
    if (named) {
      EXPECT_EQ(*named, *c.expected);
    } else {
      EXPECT_EQ(named.error(), c.expected.error());
    }
  }
}

// Replies by URL; records the Accept header of each request.
class FakeHttp final : public UpdateHttp {
 public:
  std::map<std::string, base::Result<HttpReply, std::string>> replies;
  std::vector<std::pair<std::string, std::string>> requests;
  // The request is recorded before the lookup, so refused and missing URLs are counted too. The
  // size limit is ignored.
  base::Result<HttpReply, std::string> get(const std::string& url, std::string_view accept, std::size_t) override {
    requests.emplace_back(url, std::string(accept));
    auto it = replies.find(url);
    // A URL without an entry answers 404 instead of failing the test; the "file missing" case gets
    // its status this way, by erasing the entry.
    if (it == replies.end()) return HttpReply{404, ""};
    return it->second;
  }
};

constexpr std::string_view kFeedUrl = "https://rdv.example/updates/latest.json";
constexpr std::string_view kFileUrl = "https://rdv.example/files/tovak-remote";

// Declaration order matters: settings takes its public key from key, so key must be built first.
// Each case makes its own fixture, so keys, replies and files are not shared between cases.
struct UpdateFixture {
  test::MinisignTestKey key;
  testsupport::TempDir dir{"tr-update"};
  UpdaterSettings settings = settings_with(key.pubkey_setting());
  FakeHttp http;
  std::vector<std::optional<std::string>> last_errors;
  // Captures this, so the fixture has to stay where it was built; a copy or a moved one would
  // still write into the original's list.
  LastErrorFn record = [this](std::optional<std::string> e) { last_errors.push_back(std::move(e)); };
  // The explicit length keeps the bytes from the NUL on: 17 characters of text plus three bytes
  // make 20, the number the self-test prints as Ok(20).
  const std::string release = std::string("new program bytes\x7f\x00\x01", 20);

  UpdateFixture() {
    // The stream is a temporary that closes at the end of its statement, so the old text is on
    // disk before the mode is set to 0755, the mode the install test expects to find kept.
    settings.target = dir.path() / "tovak-remote";
    { std::ofstream(settings.target) << "old program"; }
    ::chmod(settings.target.c_str(), 0755);
  }
  // Sets up a feed naming this version and a download of the release bytes. The signature is used
  // as given, so a caller can offer one that does not fit; calling it again replaces both replies.
  void offer(std::string_view version, std::string_view signature) {
    http.replies.insert_or_assign(std::string(kFeedUrl), HttpReply{200, feed(version, kFileUrl, signature)});
    http.replies.insert_or_assign(std::string(kFileUrl), HttpReply{200, release});
  }
  std::string target_text() { return *base::read_file(settings.target); }
};

// Separates the kinds of bad outcome by status: no answer or an HTTP error is "unreachable", an
// unreadable feed or an insecure endpoint is "failed", and a missing key is "off". The signature
// is not judged at this stage, so a newer version signed with just "x" is still reported as
// available.
TEST(UpdateCheck, Answers) {
  struct Case {
    std::string_view name;
    std::function<void(UpdateFixture&)> arrange;
    // The whole JSON text is compared, so field order and explicit nulls are part of what is
    // checked.
    std::string info;
    // What the check passed to record, in order: one text for a check that went wrong, and no call
    // at all for one that succeeded, not even to clear an earlier error.
    std::vector<std::optional<std::string>> last_errors;
  } cases[] = {
      {"no release (204)",
       [](auto& f) {
         f.http.replies.insert_or_assign(std::string(kFeedUrl), HttpReply{204, ""});
       },
       R"({"available":false,"current":"0.1.1","version":null,"notes":null,"date":null,"status":"upToDate","error":null})",
       {}},
      {"same version",
       [](auto& f) { f.offer("0.1.1", "x"); },
       R"({"available":false,"current":"0.1.1","version":null,"notes":null,"date":null,"status":"upToDate","error":null})",
       {}},
      {"newer release",
       [](auto& f) { f.offer("0.2.0", "x"); },
       R"({"available":true,"current":"0.1.1","version":"0.2.0","notes":"Fixes","date":"2026-01-01 0:00:00.0 +00:00:00","status":"available","error":null})",
       {}},
      {"feed unreachable",
       [](auto& f) { f.http.replies.insert_or_assign(std::string(kFeedUrl), base::Err{std::string("refused")}); },
       R"({"available":false,"current":"0.1.1","version":null,"notes":null,"date":null,"status":"unreachable","error":"the update feed could not be reached: refused"})",
       {"the update feed could not be reached: refused"}},
      {"feed status 500",
       [](auto& f) {
         f.http.replies.insert_or_assign(std::string(kFeedUrl), HttpReply{500, ""});
       },
       R"({"available":false,"current":"0.1.1","version":null,"notes":null,"date":null,"status":"unreachable","error":"the update feed answered with status: 500 Internal Server Error"})",
       {"the update feed answered with status: 500 Internal Server Error"}},
      {"feed not readable",
       [](auto& f) {
         // Valid JSON but an array, so the refusal comes from the shape of the feed and not from
         // its syntax.
         f.http.replies.insert_or_assign(std::string(kFeedUrl), HttpReply{200, "[]"});
       },
       R"({"available":false,"current":"0.1.1","version":null,"notes":null,"date":null,"status":"failed","error":"the update feed is not a JSON object"})",
       {"the update feed is not a JSON object"}},
      {"no verification key in this build",
       [](auto& f) { f.settings.pubkey.clear(); },
       R"({"available":false,"current":"0.1.1","version":null,"notes":null,"date":null,"status":"off","error":"no update verification key is configured"})",
       {"no update verification key is configured"}},
      {"http endpoint",
       [](auto& f) { f.settings.endpoints = {"http://rdv.example/u.json"}; },
       R"({"available":false,"current":"0.1.1","version":null,"notes":null,"date":null,"status":"failed","error":"The configured updater endpoint must use a secure protocol like `https`."})",
       {std::string(kInsecureEndpointText)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f;
    c.arrange(f);
    EXPECT_EQ(base::dump_json(update_check_info(f.settings, std::nullopt, f.http, f.record).to_json()), c.info);
    EXPECT_EQ(f.last_errors, c.last_errors);
    for (const auto& [url, accept] : f.http.requests) EXPECT_EQ(accept, "application/json");
  }
}

// A release must pass on several counts: signed by the configured key, with file and trusted
// comment unaltered, and with the signed version and platform equal to what the feed offers and
// this program runs on. The feed is not signed as a whole, so its version alone proves nothing:
// 99.0.0 over a build signed as 0.1.0 is refused. A refused release leaves the old program's text
// in place.
TEST(UpdateInstall, ReplacesTheTargetOnlyWithAVerifiedRelease) {
  struct Case {
    std::string_view name;
    std::function<void(UpdateFixture&)> arrange;
    std::optional<std::string> error;  // nullopt: installed
  } cases[] = {
      {"good release", [](auto& f) { f.offer("0.2.0", f.key.sign_release(f.release, "0.2.0")); }, std::nullopt},
      {"nothing newer", [](auto& f) { f.offer("0.1.0", f.key.sign_release(f.release, "0.1.0")); },
       std::string(kNoUpdateText)},
      {"an older signed build offered as a newer version",
       [](auto& f) { f.offer("99.0.0", f.key.sign_release(f.release, "0.1.0")); },
       "the update is signed as version 0.1.0, but the feed offers it as 99.0.0"},
      {"signed as another newer version", [](auto& f) { f.offer("0.3.0", f.key.sign_release(f.release, "0.2.0")); },
       "the update is signed as version 0.2.0, but the feed offers it as 0.3.0"},
      {"signed for another platform",
       [](auto& f) { f.offer("0.2.0", f.key.sign_release(f.release, "0.2.0", "windows-x86_64")); },
       "the update is signed for windows-x86_64, not for linux-x86_64"},
      {"signature that names no version",
       [](auto& f) { f.offer("0.2.0", f.key.sign(f.release, "timestamp:1767225600\tfile:tovak-remote")); },
       "the update's signature does not name the version and platform it was made for"},
      {"signed comment edited to the feed's version",
       [](auto& f) {
         std::string sig = f.key.sign_release(f.release, "0.1.0");
         // The edited comment now agrees with the feed's 0.2.0, so comparing versions would pass;
         // the refusal has to come from the signature over the comment. If the text were not
         // found, replace would throw and the case would not pass unnoticed.
         sig.replace(sig.find("version:0.1.0"), 13, "version:0.2.0");
         f.offer("0.2.0", sig);
       },
       "the update signature's trusted comment was altered"},
      {"tampered file",
       [](auto& f) {
         f.offer("0.2.0", f.key.sign_release(f.release, "0.2.0"));
         // Replaces the reply that offer() has just set, so the signature belongs to the bytes
         // without the added "!".
         f.http.replies.insert_or_assign(std::string(kFileUrl), HttpReply{200, f.release + "!"});
       },
       "the update's signature does not match the file"},
      {"tampered trusted comment",
       [](auto& f) {
         std::string sig = f.key.sign_release(f.release, "0.2.0");
         sig.replace(sig.find("file:tovak-remote"), 17, "file:other-thing");
         f.offer("0.2.0", sig);
       },
       "the update signature's trusted comment was altered"},
      {"signed by another key",
       [](auto& f) {
         // A second, separate key: its signature is sound in itself, but the settings still name
         // the fixture's key.
         test::MinisignTestKey other;
         f.offer("0.2.0", other.sign_release(f.release, "0.2.0"));
       },
       "the update was signed with a different key"},
      {"file missing",
       [](auto& f) {
         f.offer("0.2.0", f.key.sign_release(f.release, "0.2.0"));
         f.http.replies.erase(std::string(kFileUrl));
       },
       "`Download request failed with status: 404 Not Found`"},
      {"odd status",
       [](auto& f) {
         // 599 has no standard reason phrase, which brings out the placeholder text in the error.
         f.offer("0.2.0", f.key.sign_release(f.release, "0.2.0"));
         f.http.replies.insert_or_assign(std::string(kFileUrl), HttpReply{599, ""});
       },
       "`Download request failed with status: 599 <unknown status code>`"},
      {"plain http file URL",
       [](auto& f) {
         // Written out by hand because offer() uses the https file URL. The signature is good, so
         // the URL's scheme is the one thing wrong; the https rule covers the download as well as
         // the feed.
         f.http.replies.insert_or_assign(
             std::string(kFeedUrl),
             HttpReply{200, feed("0.2.0", "http://x/f", f.key.sign_release(f.release, "0.2.0"))});
       },
       std::string(kInsecureEndpointText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f;
    c.arrange(f);
    auto r = update_install(f.settings, std::nullopt, f.http);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(f.target_text(), "old program");
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(f.target_text(), f.release);
      struct stat st {};
      ASSERT_EQ(::stat(f.settings.target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u) << "the program stays executable";
      // One request for the feed, then one for the file, each asking for its own content type.
      ASSERT_EQ(f.http.requests.size(), 2u);
      EXPECT_EQ(f.http.requests[1].second, "application/octet-stream");
    }
    EXPECT_TRUE(f.last_errors.empty()) << "install leaves the last error alone";
    // Runs after refusals too: the folder must hold the target and nothing else, whether or not
    // the install got as far as writing.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(f.dir.path())) ++files;
    EXPECT_EQ(files, 1u) << "no temporary file stays behind";
  }
}

// The download checks the signed version against the running one itself,
// whatever check found the release.
TEST(UpdateDownload, ARunningVersionIsNeverTakenAgainOrBackwards) {
  // The running version itself and an older one. Each is properly signed and matches its feed
  // entry, so the one rule left to refuse it is that the signed version must be newer than 0.1.1.
  for (const std::string version : {"0.1.1", "0.1.0"}) {
    SCOPED_TRACE(version);
    UpdateFixture f;
    f.offer(version, f.key.sign_release(f.release, version));
    auto updater = updater_build(f.settings, std::nullopt);
    ASSERT_TRUE(updater.ok()) << updater.error();
    // Reads the feed text straight from the map and not through get(), so the request list stays
    // empty and the last check can show that the download made no request.
    auto release = parse_update_feed(f.http.replies.at(std::string(kFeedUrl))->body, kUpdatePlatform);
    ASSERT_TRUE(release.ok()) << release.error();
    auto bytes = update_download(*updater, f.http, *release);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(),
              "the update is signed as version " + version + ", which is not newer than the running version 0.1.1");
    EXPECT_TRUE(f.http.requests.empty()) << "refused before anything was downloaded";
  }
}

// The check line is printed for each value; the download line needs the exact lower-case word
// "download" and a release on offer. "Download" therefore stops after the check, and its
// signature, which is made without naming a version, does not matter. Quotes, backslashes and line
// breaks inside values are escaped, which keeps every result on one line.
TEST(UpdateSelftest, Lines) {
  struct Case {
    std::string_view name, value;
    std::function<void(UpdateFixture&)> arrange;
    std::string lines;
  } cases[] = {
      {"no release, download asked", "download",
       [](auto& f) {
         f.http.replies.insert_or_assign(std::string(kFeedUrl), HttpReply{204, ""});
       },
       "TR_UPDATE_SELFTEST check available=false current=0.1.1 version=None error=None\n"},
      {"release, other case of download", "Download", [](auto& f) { f.offer("0.2.0", f.key.sign(f.release)); },
       "TR_UPDATE_SELFTEST check available=true current=0.1.1 version=Some(\"0.2.0\") error=None\n"},
      {"release, verified download", "download",
       [](auto& f) { f.offer("0.2.0", f.key.sign_release(f.release, "0.2.0")); },
       "TR_UPDATE_SELFTEST check available=true current=0.1.1 version=Some(\"0.2.0\") error=None\n"
       "TR_UPDATE_SELFTEST download(verified)=Ok(20)\n"},
      {"release, bad signature", "download", [](auto& f) { f.offer("0.2.0", f.key.sign_release("other", "0.2.0")); },
       "TR_UPDATE_SELFTEST check available=true current=0.1.1 version=Some(\"0.2.0\") error=None\n"
       "TR_UPDATE_SELFTEST download(verified)=Err(\"the update's signature does not match the file\")\n"},
      {"an older signed build offered as newer", "download",
       [](auto& f) { f.offer("99.0.0", f.key.sign_release(f.release, "0.1.0")); },
       "TR_UPDATE_SELFTEST check available=true current=0.1.1 version=Some(\"99.0.0\") error=None\n"
       "TR_UPDATE_SELFTEST download(verified)=Err(\"the update is signed as version 0.1.0, but the feed offers it as "
       "99.0.0\")\n"},
      {"failed check shows the error escaped", "",
       [](auto& f) { f.http.replies.insert_or_assign(std::string(kFeedUrl), base::Err{std::string("a\"b\\c\n")}); },
       "TR_UPDATE_SELFTEST check available=false current=0.1.1 version=None error=Some(\"the update feed could "
       "not be reached: a\\\"b\\\\c\\n\")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f;
    c.arrange(f);
    // Stands in for the program's stored last error: the self-test gets one function that writes
    // this slot and another that reads it back. It starts empty for each case.
    std::optional<std::string> slot;
    auto set = [&](std::optional<std::string> e) { slot = std::move(e); };
    EXPECT_EQ(update_selftest(c.value, f.settings, std::nullopt, f.http, set, [&] { return slot; }), c.lines);
    EXPECT_EQ(f.target_text(), "old program") << "the self-test never installs";
  }
}

}  // namespace
}  // namespace tr::shell
