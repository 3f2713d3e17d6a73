/*
 * Checks the shared agents folder: live session files, the audit summary, stop requests and the
 * key registry. Most tests build a temporary folder, write files as an agent process would, and
 * inspect the snapshot or the files left behind. Time is passed in as a fixed value, so age limits
 * can be tested to the millisecond. The snapshot also changes the folder, because it deletes
 * session files that are too old.
 */
#include "tr/mcp/agents_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tr/base/file.hpp"
#include "tr/mcp/audit_log.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::mcp {
namespace {

// Milliseconds, like the session times. The tests derive ages by subtracting from it, with no real
// clock involved.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// Produces a complete session in object form. The id is pasted in unescaped, and the text ends
// with the actions key, which the reading table relies on when it cuts or extends it.
std::string session_text(const std::string& id, std::uint64_t started, std::uint64_t last) {
  return R"({"sessionId":")" + id + R"(","agentId":"ag","agentName":"Helper","deviceId":"d","deviceName":"PC",)" +
         R"("scope":{"view":true,"control":false,"files":false,"run":false},"pid":42,"startedMs":)" +
         std::to_string(started) + R"(,"lastMs":)" + std::to_string(last) + R"(,"lastAction":"click","actions":3})";
}

struct Folder {
  testsupport::TempDir tmp;
  // Initialised from tmp, so it has to stay declared after it.
  std::filesystem::path dir = tmp.path() / "agents";
  Folder() { std::filesystem::create_directories(dir / "sessions"); }
  void put(const std::string& name, const std::string& text) {
    std::ofstream(dir / "sessions" / name, std::ios::binary) << text;
  }
  base::Json snapshot() {
    auto s = snapshot_agents(dir, kNow);
    // Turns a failed snapshot into an exception, which fails the test with the error text.
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }
};

// Shortens a snapshot to its session ids in listed order, with a star after stale ones.
std::vector<std::string> ids(const base::Json& snap) {
  std::vector<std::string> out;
  for (const auto& s : snap["sessions"]) out.push_back(s["sessionId"].get<std::string>() + (s["stale"] ? "*" : ""));
  return out;
}

// Sessions are listed by start time, newest first: 200, 100, 50, 40, 30. A session is stale when
// its last sign of life is more than 15000 ms old, so exactly 15000 is still fresh. Its file is
// deleted beyond 60000 ms, so 60000 is kept and 60001 removed. A last time in the future counts as
// fresh.
TEST(AgentsFolderTest, ListingOrderStalenessAndRemoval) {
  Folder f;
  f.put("a.json", session_text("a", 100, kNow - 20000));
  f.put("b.json", session_text("b", 200, kNow - 5000));
  f.put("c.txt", session_text("c", 300, kNow));
  // A name that is only ".json" has no stem, and the listing skips it just as it skips c.txt.
  f.put(".json", session_text("dot", 300, kNow));
  f.put("old.json", session_text("old", 400, kNow - 60001));
  f.put("edge60.json", session_text("edge60", 50, kNow - 60000));
  f.put("edge15.json", session_text("edge15", 40, kNow - 15000));
  f.put("future.json", session_text("future", 30, kNow + 5000));
  auto snap = f.snapshot();
  EXPECT_EQ(ids(snap), (std::vector<std::string>{"b", "a*", "edge60*", "edge15", "future"}));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "sessions" / "old.json"));
  // The clean-up leaves files with other extensions alone.
  EXPECT_TRUE(std::filesystem::exists(f.dir / "sessions" / "c.txt"));
  // The snapshot adds the stale flag, and its keys come out in alphabetical order, unlike those in
  // the file.
  EXPECT_EQ(
      base::dump_json(snap["sessions"][0]),
      R"({"actions":3,"agentId":"ag","agentName":"Helper","deviceId":"d","deviceName":"PC","lastAction":"click",)"
      R"("lastMs":)" +
          std::to_string(kNow - 5000) +
          R"(,"pid":42,"scope":{"control":false,"files":false,"run":false,"view":true},"sessionId":"b","stale":false,"startedMs":200})");
  EXPECT_EQ(snap["audit"], base::Json::array());
  EXPECT_TRUE(snap["chainError"].is_null());
  EXPECT_EQ(snap["chainEntries"], 0);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "agent-audit.sqlite")) << "a missing log is not created";
}

TEST(AgentsFolderTest, SessionFileReadingTable) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  const std::string good = session_text("s", 1, kNow);
  // Cuts one key out of the good text. A fragment that does not occur makes erase throw, so a
  // mistyped row cannot go unnoticed.
  auto without = [&](const std::string& key_and_value) {
    std::string t = good;
    t.erase(t.find(key_and_value), key_and_value.size());
    return t;
  };
  // The array form needs all eleven values in field order. The pid has to be a whole number that
  // fits 32 bits: 4294967296 is one past the largest, and -1 and 1.5 fail too.
  const Case cases[] = {
      {"object form", good, true},
      {"array form",
       R"(["s","ag","Helper","d","PC",[true,false,false,false],42,1,)" + std::to_string(kNow) + R"(,"click",3])", true},
      {"extra key", good.substr(0, good.size() - 1) + R"(,"more":{"x":1}})", true},
      {"missing actions", without(R"(,"actions":3)"), false},
      {"key twice", good.substr(0, good.size() - 1) + R"(,"pid":43})", false},
      {"negative pid", R"(["s","ag","Helper","d","PC",[true,false,false,false],-1,1,2,"click",3])", false},
      {"pid too large", R"(["s","ag","Helper","d","PC",[true,false,false,false],4294967296,1,2,"click",3])", false},
      {"fraction", R"(["s","ag","Helper","d","PC",[true,false,false,false],1.5,1,2,"click",3])", false},
      {"trailing text", good + " x", false},
      {"ten values", R"(["s","ag","Helper","d","PC",[true,false,false,false],1,1,2,"click"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(parse_live_session(c.text)), c.readable);
  }
  Folder f;
  // Its last time is the current one, so the session is left out because it cannot be parsed, not
  // because of its age.
  f.put("bad.json", without(R"(,"actions":3)"));
  EXPECT_TRUE(f.snapshot()["sessions"].empty());
  EXPECT_TRUE(std::filesystem::exists(f.dir / "sessions" / "bad.json")) << "an unreadable file is left in place";
}

TEST(AgentsFolderTest, SnapshotShowsTheNewestAuditRowsAndTheChainVerdict) {
  Folder f;
  {
    // The inner block closes the store before the snapshot opens the same database.
    auto store = FleetAuditStore::open(f.dir / "agent-audit.sqlite");
    ASSERT_TRUE(store);
    // Row i gets sequence number i + 1, so the 30 rows are numbered 1 to 30 with times 0 to 29.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE((*store)->append(i, "agent", "act", "t", "ok", ""));
  }
  auto snap = f.snapshot();
  ASSERT_EQ(snap["audit"].size(), 20u);
  // The newest 20 of 30 rows are 11 to 30, shown oldest first. Row 11 was written with i = 10,
  // hence its time of 10.
  EXPECT_EQ(snap["audit"][0]["seq"], 11);
  EXPECT_EQ(snap["audit"][19]["seq"], 30);
  EXPECT_EQ(base::dump_json(snap["audit"][0]),
            R"({"seq":11,"ts":10,"actor":"agent","action":"act","target":"t","outcome":"ok"})");
  EXPECT_TRUE(snap["chainError"].is_null());
  // The chain check counts all 30 rows, not only the 20 shown.
  EXPECT_EQ(snap["chainEntries"], 30);
  EXPECT_EQ(snap["chainVerified"], false) << "no signed head";
}

// Pins the order of the sources: the override variable is used as it stands, then XDG_DATA_HOME,
// then HOME, the last two with the program's own subfolder added.
TEST(AgentsFolderTest, AgentsDirResolution) {
  {
    testsupport::EnvVar env("TOVAK_AGENTS_DIR", "rel/agents");
    EXPECT_EQ(agents_dir(), std::filesystem::path("rel/agents"));
  }
  // Stays in force to the end of the test, so an override in the developer's own environment
  // cannot mask the later steps.
  testsupport::EnvVar no_override("TOVAK_AGENTS_DIR", nullptr);
  {
    testsupport::EnvVar xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(agents_dir(), std::filesystem::path("/data/tovak-remote/agents"));
  }
  testsupport::EnvVar no_xdg("XDG_DATA_HOME", nullptr);
  testsupport::EnvVar home("HOME", "/home/u");
  EXPECT_EQ(agents_dir(), std::filesystem::path("/home/u/.local/share/tovak-remote/agents"));
}

// The session id becomes a file name, so only short plain ids are accepted. Slash, dot, an empty
// id and 65 characters are refused, while 64 still pass. No id at all means the file ALL.
TEST(AgentsFolderTest, StopRequests) {
  Folder f;
  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> file;  // nullopt: "bad session id"
  };
  const Case cases[] = {
      {"sess_01-A", "sess_01-A"},
      {std::nullopt, "ALL"},
      {"a/b", std::nullopt},
      {"a.b", std::nullopt},
      {"", std::nullopt},
      {std::string(65, 'x'), std::nullopt},
      {std::string(64, 'x'), std::string(64, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.value_or("<none>"));
    auto r = write_stop_request(f.dir, c.id, kNow);
    if (!c.file) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "bad session id");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    const auto path = f.dir / "stop" / *c.file;
    EXPECT_EQ(*base::read_file(path), std::to_string(kNow));
    // The mask keeps the permission bits only. Both the file and its folder have to be closed to
    // other users.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((f.dir / "stop").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A later request replaces the content.
  ASSERT_TRUE(write_stop_request(f.dir, std::nullopt, 7));
  // The 13-digit time written earlier is gone completely, with no old digits left after the 7.
  EXPECT_EQ(*base::read_file(f.dir / "stop" / "ALL"), "7");
}

// Key case does not matter: a key registered in capitals is found in small letters. Text that is
// not a key, such as a path, is refused on registering and never matches on lookup.
TEST(AgentsFolderTest, AgentKeyRegistry) {
  Folder f;
  const std::string key(64, 'A');
  EXPECT_FALSE(is_registered_agent_key(f.dir, key));
  ASSERT_TRUE(register_agent_key(f.dir, key));
  EXPECT_TRUE(is_registered_agent_key(f.dir, std::string(64, 'a')));
  EXPECT_FALSE(register_agent_key(f.dir, "../../etc"));
  EXPECT_FALSE(is_registered_agent_key(f.dir, "../agent-keys"));
}

}  // namespace
}  // namespace tr::mcp
