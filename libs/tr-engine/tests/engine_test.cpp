#include "tr/engine/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tr/base/file.hpp"
#include "tr/base/file_lock.hpp"
#include "tr/engine/remote.hpp"
#include "tr_engine_test_util.hpp"

namespace tr::engine {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Base time in milliseconds. The clock starts here and the stored code is issued here, so an age
// or an end time in a test is an offset added to this value.
constexpr std::uint64_t kT0 = 1'700'000'000'000;
// Handed to the engine as the reason when there is no hosting state. It comes back word for word
// at the end of the "not reachable" error that the connect test expects.
constexpr std::string_view kRdvOff = "Remote connections are disabled in this build (TR_RDV=off).";

// Keeps session state events in the order they arrive and ignores the other kinds. Events may come
// from whichever thread ends a session, hence the mutex around the push.
class FakeEvents final : public session::EngineEvents {
 public:
  void session_state(const session::SessionStateEvent& e) override {
    {
      std::lock_guard lock(mutex_);
      states.push_back(e);
    }
    // Called after the lock is released, so a hook that calls back into the engine and causes
    // another event does not lock the same mutex twice on one thread.
    if (on_state) on_state(e);
  }
  // What a page does when told: reads the list again.
  std::function<void(const session::SessionStateEvent&)> on_state;
  void session_stats(const session::SessionStatsEvent&) override {}
  void devices_changed(const std::vector<session::DeviceEntry>&) override {}
  void session_paths(const session::SessionPathsEvent&) override {}
  // The tests read this without the mutex, so they look at it only once the command that raised
  // the events has returned.
  std::vector<session::SessionStateEvent> states;

 private:
  std::mutex mutex_;
};

// Stands in for the rendezvous service. Its device id differs from the stored 123456789, so a test
// can tell which of the two an identity came from, and its code tells whether a fresh one was
// forced.
class FakeRdv final : public RdvAccess {
 public:
  std::optional<std::uint64_t> device_id() const override { return 424242424; }
  base::Result<Identity, std::string> fetch_code(std::string_view name, bool force) override {
    // Recorded before the failure check, so a call that fails is counted too.
    calls.push_back({std::string(name), force});
    if (fail) return base::Err{std::string("Rendezvous service unreachable: boom")};
    // Issued at 1 and expiring at 600001 keeps the 600000 ms lifetime that stored codes have.
    return Identity{"424242424", std::string(name), session::kThisDeviceOs, force ? "NEW-NEW" : "OLD-OLD", 1, 600001};
  }
  struct Call {
    std::string name;
    bool force;
  };
  // The commands under test add to this on the test's own thread, so it has no lock.
  std::vector<Call> calls;
  bool fail = false;
};

// Store contents that most tests start from. The code is issued at kT0, so with the clock at its
// starting value it is brand new and nothing rotates unless a test moves the time.
StoreData stored(std::string name = "Studio") {
  StoreData d;
  d.device_id = "123456789";
  d.device_name = std::move(name);
  d.one_time_code = "ABC-DEF";
  d.code_issued_at = kT0;
  return d;
}

// A session thread that runs until its stop flag is raised.
std::thread waiting_thread(std::function<bool()> stopped) {
  // Takes its own copy of the predicate, which in turn holds the session's shared state, so both
  // outlive the caller's scope. Joining this thread before the flag is raised would never return,
  // which is how a test notices an engine that forgets to stop a session.
  return std::thread([stopped = std::move(stopped)] {
    while (!stopped()) std::this_thread::yield();
  });
}

// Holds what an engine is built from, so a test can replace the engine with make() while the
// events, the clock and the folder carry over. Anything left from an earlier case, such as the
// file or the recorded events, has to be cleared by the test itself.
class EngineTest : public ::testing::Test {
 protected:
  // Replaces the engine. The store data is given in memory and no file is written here, so the
  // file appears only when a command saves. Calling this again on the same folder leaves an
  // earlier file in place.
  void make(std::shared_ptr<HostingState> hosting = nullptr, StoreData data = stored()) {
    store_path = dir.path() / "engine-store.json";
    std::optional<std::string> reason;
    // The reason for being without remote connections is set exactly when there is no hosting
    // state; with one it stays empty.
    if (!hosting) reason = std::string(kRdvOff);
    engine = std::make_unique<Engine>(reason, events, EngineStore{store_path, std::move(data)}, hosting, false,
                                      [this] { return now.load(); });
  }

  // Shares the fixture's event recorder with the hosting side, so ends reported from there and
  // from the engine land in one list.
  std::shared_ptr<HostingState> hosting_with(std::shared_ptr<FakeRdv> rdv) {
    auto h = std::make_shared<HostingState>();
    h->rdv = std::move(rdv);
    h->events = events;
    return h;
  }

  // Decodes the file as it is now, independent of what the engine holds in memory. It uses EXPECT
  // since ASSERT cannot be used in a function that returns a value; on failure it returns empty
  // data, so the caller's comparison goes on without reading a missing result.
  StoreData on_disk() {
    auto bytes = base::read_file(store_path);
    EXPECT_TRUE(bytes.ok());
    auto d = decode_store(bytes.ok() ? *bytes : "");
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : StoreData{};
  }

  // A session with "Laptop <id>" of `device` begun at kT0, hosted here or
  // (`viewer`) viewed from here; no threads.
  static HostSession remote_session(const std::string& id, bool viewer, std::uint64_t device = 987654321) {
    rdv_client::PeerInfo peer;
    peer.device_id = device;
    peer.name = "Laptop " + id;
    HostSession session;
    session.info = session_info_new(id, peer, session::Quality::Balanced, "This screen");
    // Fixed at kT0 so that a recorded duration depends only on where the test puts the clock:
    // ending at kT0 + 5000 gives 5 seconds.
    session.info.connected_at = static_cast<std::int64_t>(kT0);
    session.shared = media::host_session_shared_new(session::Quality::Balanced);
    session.viewer = viewer;
    return session;
  }

  // Builds a session of this computer with itself: the peer has the same id as the stored device.
  // With `with_thread` it also carries a thread that ends only when `stop` becomes nonzero;
  // without it there is nothing to join.
  ViewSession loopback_session(std::string id, std::int64_t connected_at, bool with_thread = false) {
    ViewSession s;
    s.info.session_id = id;
    s.info.peer = session::DeviceEntry{
        "123456789", "Studio (loopback)", session::DeviceOs::Linux, true, kT0, std::nullopt, false};
    s.info.displays.push_back({"loopback-0", "Synthetic test pattern", 1920, 1080, 60, true});
    s.info.active_display_id = "loopback-0";
    s.info.connected_at = connected_at;
    s.shared = std::make_shared<ViewShared>();
    if (with_thread) {
      // The thread holds its own reference to the shared state, so the flag stays valid after the
      // session is moved into the engine or erased from it.
      auto shared = s.shared;
      s.threads.push_back(waiting_thread([shared] { return shared->stop.load() != 0; }));
    }
    return s;
  }

  TempDir dir;
  fs::path store_path;
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::atomic<std::int64_t> now{static_cast<std::int64_t>(kT0)};
  // Declared last so that it is destroyed first: its clock reads `now` through the fixture, and
  // ending its sessions may still use the events and the folder.
  std::unique_ptr<Engine> engine;
};

// A code lives 600000 ms and is replaced once its age reaches that: 599999 is kept, 600000 is not.
// A negative age, from a clock set back by 10 seconds, counts as fresh. The identity is saved in
// either case, even when nothing changed.
TEST_F(EngineTest, IdentityFromTheStoreRotatesAnExpiredCodeAndAlwaysSaves) {
  struct Case {
    const char* name;
    std::int64_t age_ms;
    bool rotated;
  };
  const Case cases[] = {
      {"code one ms short of expiry is kept", 599'999, false},
      {"code at expiry is replaced", 600'000, true},
      {"clock set back keeps the code", -10'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    now = static_cast<std::int64_t>(kT0) + c.age_ms;
    std::error_code ec;
    // Removes the file of the previous case, so the one read below can only have been written by
    // this get_identity.
    fs::remove(store_path, ec);
    auto id = engine->get_identity();
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(id->device_id, "123456789");
    EXPECT_EQ(id->device_name, "Studio");
    EXPECT_EQ(id->os, session::DeviceOs::Linux);
    if (c.rotated) {
      EXPECT_NE(id->one_time_code, "ABC-DEF");
      // A replaced code is stamped with the current clock, not with the time the old one ran out.
      EXPECT_EQ(id->code_issued_at, static_cast<std::uint64_t>(now.load()));
    } else {
      EXPECT_EQ(id->one_time_code, "ABC-DEF");
      EXPECT_EQ(id->code_issued_at, kT0);
    }
    EXPECT_EQ(id->code_expires_at, id->code_issued_at + 600'000);
    EXPECT_EQ(on_disk().one_time_code, id->one_time_code);
  }
}

// Rotation does not wait for expiry: the code is only 5 ms old here and is still replaced. The new
// one expires at kT0 + 5 + 600000 = kT0 + 600005.
TEST_F(EngineTest, RotateGivesAFreshCodeIssuedNowAndSavesIt) {
  make();
  now = static_cast<std::int64_t>(kT0) + 5;
  auto id = engine->rotate_one_time_code();
  ASSERT_TRUE(id.ok());
  EXPECT_NE(id->one_time_code, "ABC-DEF");
  EXPECT_EQ(id->code_issued_at, kT0 + 5);
  EXPECT_EQ(id->code_expires_at, kT0 + 600'005);
  EXPECT_EQ(on_disk().one_time_code, id->one_time_code);
  // Asking again at the same time must give the rotated code, which shows that the engine kept it
  // and did not just return it.
  auto again = engine->get_identity();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->one_time_code, id->one_time_code);
}

// With hosting, the code comes from the service and not from the store: reading asks with force
// off, rotating with force on. The name sent along is still the stored device name.
TEST_F(EngineTest, IdentityWithHostingComesFromTheService) {
  auto rdv = std::make_shared<FakeRdv>();
  make(hosting_with(rdv));
  auto id = engine->get_identity();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->one_time_code, "OLD-OLD");
  auto rotated = engine->rotate_one_time_code();
  ASSERT_TRUE(rotated.ok());
  EXPECT_EQ(rotated->one_time_code, "NEW-NEW");
  // One request for each command; a second one per command would show up here.
  ASSERT_EQ(rdv->calls.size(), 2u);
  EXPECT_EQ(rdv->calls[0].name, "Studio");
  EXPECT_FALSE(rdv->calls[0].force);
  EXPECT_TRUE(rdv->calls[1].force);

  rdv->fail = true;
  // A failure of the service is passed on with its own text and the Rendezvous kind. The engine
  // does not fall back to the stored code.
  auto failed = engine->get_identity();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Rendezvous service unreachable: boom");
  EXPECT_EQ(failed.error().kind, EngineError::Kind::Rendezvous);
}

// The ID the rendezvous service gives this computer replaces the stored one,
// and the sessions this computer had with itself move to it, every one kept.
TEST_F(EngineTest, TheServicesIdTakesOverAndEverySessionIsKept) {
  // The first and third entries are with the stored id and the second is with another computer.
  // Only the first and third may change, and although they share an id they must not be merged
  // into one.
  StoreData d = stored();
  d.recent = {
      RecentConnection{"123456789", "Studio (loopback)", session::DeviceOs::Linux, kT0 + 2000, 5},
      RecentConnection{"987654321", "Laptop", session::DeviceOs::Windows, kT0 + 1000, 7},
      RecentConnection{"123456789", "Studio (loopback)", session::DeviceOs::Linux, kT0, 3},
  };
  make(hosting_with(std::make_shared<FakeRdv>()), d);
  auto id = engine->get_identity();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->device_id, "424242424");
  // Same order, times and durations as before; just the id of the two loopback entries goes from
  // 123456789 to 424242424.
  const std::vector<RecentConnection> moved = {
      RecentConnection{"424242424", "Studio (loopback)", session::DeviceOs::Linux, kT0 + 2000, 5},
      RecentConnection{"987654321", "Laptop", session::DeviceOs::Windows, kT0 + 1000, 7},
      RecentConnection{"424242424", "Studio (loopback)", session::DeviceOs::Linux, kT0, 3},
  };
  EXPECT_EQ(*engine->list_recent(), moved);
  // The move has to reach the file as well, or the old id would be back in the list after a
  // restart.
  EXPECT_EQ(on_disk().recent, moved);
}

// Without hosting the list has a single entry, this computer itself, with the loopback mark added
// to its name. It counts as online with latency 0 and as seen at the current clock time, and its
// unattended flag follows the settings.
TEST_F(EngineTest, DeviceListHoldsThisComputerOverLoopback) {
  StoreData d = stored("Studio");
  d.settings.unattended_access = {true, true};
  make(nullptr, d);
  auto devices = engine->list_devices();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 1u);
  const session::DeviceEntry& self = devices->front();
  EXPECT_EQ(self.id, "123456789");
  EXPECT_EQ(self.name, "Studio (loopback)");
  EXPECT_TRUE(self.online);
  EXPECT_EQ(self.latency_ms, 0u);
  EXPECT_EQ(self.last_seen_at, kT0);
  EXPECT_TRUE(self.unattended);
  EXPECT_EQ(self.os, session::DeviceOs::Linux);
}

// A patch names the fields to change, in the order quality, codec, unattended access, two-factor,
// theme; an unset field is left as it is. A successful patch is saved even when it is empty.
TEST_F(EngineTest, SettingsPatches) {
  struct Case {
    const char* name;
    bool password_set;
    SettingsPatch patch;
    std::optional<std::string> error;
    Settings in_memory;  // what get_settings shows afterwards
    // Whether the file exists afterwards. It is removed before the patch, so existing means this
    // call wrote it.
    bool saved;
  };
  Settings speed;
  speed.quality = session::Quality::Speed;
  Settings fidelity_h264;
  // The outcome of the refused patch: quality and codec are taken over before the password check
  // fails, while two-factor and theme, which the patch also carries, are not.
  fidelity_h264.quality = session::Quality::Fidelity;
  fidelity_h264.codec = session::CodecPreference::H264;
  Settings themed;
  themed.theme = Theme::Dark;
  themed.two_factor_enabled = true;
  Settings unattended_on;
  unattended_on.unattended_access = {true, true};
  // Switching unattended access off keeps the note that a password is set, so it can be switched
  // on again without setting one.
  Settings unattended_off_with_password;
  unattended_off_with_password.unattended_access = {false, true};

  const Case cases[] = {
      {"empty patch saves unchanged settings", false, {}, std::nullopt, Settings{}, true},
      {"quality only", false, {session::Quality::Speed}, std::nullopt, speed, true},
      {"theme and two-factor",
       false,
       {std::nullopt, std::nullopt, std::nullopt, true, Theme::Dark},
       std::nullopt,
       themed,
       true},
      {"unattended on without password fails but keeps quality and codec in memory",
       false,
       {session::Quality::Fidelity, session::CodecPreference::H264, UnattendedPatch{true}, true, Theme::Dark},
       "Set an unattended-access password first.",
       fidelity_h264,
       false},
      {"unattended on with a password",
       true,
       {std::nullopt, std::nullopt, UnattendedPatch{true}},
       std::nullopt,
       unattended_on,
       true},
      {"unattended off always works",
       true,
       {std::nullopt, std::nullopt, UnattendedPatch{false}},
       std::nullopt,
       unattended_off_with_password,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreData d = stored();
    // The one part of the starting settings that differs between cases; switching unattended
    // access on depends on it.
    d.settings.unattended_access.password_set = c.password_set;
    make(nullptr, d);
    std::error_code ec;
    fs::remove(store_path, ec);
    auto result = engine->update_settings(c.patch);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(*result, c.in_memory);
    }
    // Read after failures too, since a refused patch can still leave part of itself in memory.
    auto now_settings = engine->get_settings();
    ASSERT_TRUE(now_settings.ok());
    EXPECT_EQ(*now_settings, c.in_memory);
    EXPECT_EQ(fs::exists(store_path), c.saved);
    if (c.saved) {
      EXPECT_EQ(on_disk().settings, c.in_memory);
    }
  }
}

// The person's program and the host service agent each run an engine on the
// one store file: what one saves is never lost when the other saves a change
// of its own, and each shows what the other saved.
TEST_F(EngineTest, ChangesOfTwoProcessesOnOneStoreAreBothKept) {
  make();
  ASSERT_TRUE(engine->get_identity().ok());  // the file as both start with it
  // Starts from its own copy of the same data, so its memory knows nothing of what the first
  // engine changes from here on.
  Engine other(std::string(kRdvOff), events, EngineStore{store_path, stored()}, nullptr, false,
               [this] { return now.load(); });
  ASSERT_TRUE(engine->update_settings({std::nullopt, std::nullopt, std::nullopt, std::nullopt, Theme::Dark}).ok());
  // This engine last knew the default theme. For the dark theme to survive, it must take in the
  // file's contents before it applies its own quality and writes everything back.
  auto patched = other.update_settings({session::Quality::Speed});
  ASSERT_TRUE(patched.ok()) << patched.error().message();
  Settings both;
  both.theme = Theme::Dark;
  both.quality = session::Quality::Speed;
  EXPECT_EQ(*patched, both);
  EXPECT_EQ(on_disk().settings, both);

  now = static_cast<std::int64_t>(kT0) + 5;
  auto rotated = engine->rotate_one_time_code();
  ASSERT_TRUE(rotated.ok());
  auto seen = other.get_identity();
  ASSERT_TRUE(seen.ok());
  // Here a mere reading command has to notice the change made by the other engine; nothing is
  // written through `other` in between.
  EXPECT_EQ(seen->one_time_code, rotated->one_time_code) << "the other shows a code no longer on file";
  EXPECT_EQ(on_disk().one_time_code, rotated->one_time_code);
  // The rotation came from the first engine, which had not set the quality itself, so its save
  // must have kept what the other one wrote.
  EXPECT_EQ(on_disk().settings, both);
}

// Another process holds the store's lock and keeps it (a stopped agent, say).
// A command that changes nothing does not wait for it, and a change waits for
// it once: the next one goes on at once, as the first did after its wait.
TEST_F(EngineTest, AStoreLockKeptByAnotherProcessHoldsUpNoReadingAndOneChange) {
  make();
  ASSERT_TRUE(engine->get_identity().ok());  // the file as the other process left it
  // Taken through a separate descriptor in this process, which shuts the engine out just as
  // another process would. A timeout of 0 means it is had at once or not at all, and it stays held
  // to the end of the test.
  const base::FileLock held(dir.path() / kStoreLockFileName, base::FileLock::Open::CreateIfMissing,
                            std::chrono::milliseconds(0));
  ASSERT_TRUE(held.held());
  // Counts how often the engine reported on stderr that it gave up on the lock. Each search
  // resumes one character past the last hit, so no report is counted twice.
  const auto waits_noted = [](const std::string& err) {
    std::size_t n = 0;
    for (std::size_t at = err.find("was not had"); at != std::string::npos; at = err.find("was not had", at + 1)) ++n;
    return n;
  };

  testing::internal::CaptureStderr();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine->get_identity().ok());
  const auto answered = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(engine->get_settings().ok());
  EXPECT_TRUE(engine->list_devices().ok());
  EXPECT_TRUE(engine->list_recent().ok());
  // The check goes by the reports and not by the clock, so a slow machine cannot fail it; the
  // measured time is only printed.
  EXPECT_EQ(waits_noted(testing::internal::GetCapturedStderr()), 0u) << "a reading command waited for the lock";
  std::printf("get_identity while another process holds the store's lock: %.3f ms\n",
              std::chrono::duration<double, std::milli>(answered).count());

  testing::internal::CaptureStderr();
  ASSERT_TRUE(engine->update_settings({std::nullopt, std::nullopt, std::nullopt, std::nullopt, Theme::Dark}).ok());
  ASSERT_TRUE(engine->update_settings({session::Quality::Speed}).ok());
  // Two changes, one report: the first waited in vain and the second did not wait again. Both are
  // still written although the lock was never obtained, as the next two checks show.
  EXPECT_EQ(waits_noted(testing::internal::GetCapturedStderr()), 1u);
  EXPECT_EQ(on_disk().settings.theme, Theme::Dark);
  EXPECT_EQ(on_disk().settings.quality, session::Quality::Speed);
}

// The descriptors of this process open on `path`.
std::size_t opened_by_this_process(const fs::path& path) {
  // Compares the targets of the links in /proc/self/fd with the path. If that folder cannot be
  // opened the loop does not run and the count is 0.
  std::size_t n = 0;
  std::error_code ec;
  // The links give resolved absolute paths, so a temporary folder reached through a symlink would
  // not match unless the wanted path is resolved too.
  const fs::path wanted = fs::weakly_canonical(path, ec);
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    // A descriptor may be closed between listing and reading it. The error code then takes the
    // failure and the empty path returned matches nothing.
    if (fs::read_symlink(entry.path(), link_ec) == wanted) ++n;
  }
  return n;
}

// A change that waits for another process's lock does so before it takes the
// engine's store mutex: the commands that read go on meanwhile.
TEST_F(EngineTest, AChangeWaitingForAnotherProcesssLockHoldsUpNoReading) {
  make();
  ASSERT_TRUE(engine->get_identity().ok());
  const fs::path lock_path = dir.path() / kStoreLockFileName;
  // Accounts for one open descriptor on the lock file; the wait below looks for a second one,
  // opened by the change.
  const base::FileLock held(lock_path, base::FileLock::Open::CreateIfMissing, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.held());
  testing::internal::CaptureStderr();
  // std::launch::async forces a real thread. A deferred call would not start until get(), and the
  // loop below would never see the second descriptor.
  auto change = std::async(std::launch::async, [&] { return engine->update_settings({session::Quality::Speed}); });
  // The change has opened the lock file and waits for the lock.
  while (opened_by_this_process(lock_path) < 2 &&
         change.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {}
  // Reached once two descriptors are open, or once the change has already finished; in the latter
  // case the check on `change` below fails.
  EXPECT_TRUE(engine->get_settings().ok());
  EXPECT_TRUE(engine->get_identity().ok());
  // The change must still be waiting after both readings have returned. If it held the store mutex
  // while it waited, they would have been stuck behind it and it would be done by now.
  EXPECT_NE(change.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the reading commands waited for the change";
  // The lock is still held here, so the change finishes by giving up its wait and saving without
  // it.
  EXPECT_TRUE(change.get().ok());
  // Ends the capture and drops the text; the number of reports is not what this test is about.
  testing::internal::GetCapturedStderr();
}

// Uses a plain file where the store's folder should be, so creating the folder fails for whoever
// runs the test, whatever their permissions.
TEST_F(EngineTest, FailedSaveIsReportedAndUpdateSettingsChangesNothing) {
  test::write_text(dir.path() / "blocker", "x");
  make();
  // The store now lives under a plain file, so no folder can be made for it.
  engine = std::make_unique<Engine>(std::string(kRdvOff), events,
                                    EngineStore{dir.path() / "blocker" / "engine-store.json", stored()}, nullptr, false,
                                    [this] { return now.load(); });
  // Only the start of the message is compared, because the rest is the system's own error text.
  const std::string expected_prefix = "Could not create " + (dir.path() / "blocker").string() + ": ";
  struct Case {
    const char* name;
    std::function<std::optional<EngineError>()> run;
  };
  // All three commands save, get_identity included, so each has to report the failure as a Store
  // error instead of returning its result.
  const Case cases[] = {
      {"update_settings",
       [&] {
         auto r = engine->update_settings({session::Quality::Speed});
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"rotate_one_time_code",
       [&] {
         auto r = engine->rotate_one_time_code();
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"get_identity",
       [&] {
         auto r = engine->get_identity();
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.run();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind, EngineError::Kind::Store);
    EXPECT_EQ(err->message().rfind(expected_prefix, 0), 0u) << err->message();
  }
  // Unlike a patch refused for a missing password, which leaves quality and codec changed in
  // memory, a patch that could not be saved leaves no trace.
  EXPECT_EQ(*engine->get_settings(), Settings{}) << "the failed patch is not applied";

  // Once the store can be written again, the next save holds only what was saved.
  fs::remove(dir.path() / "blocker");
  ASSERT_TRUE(engine->update_settings({std::nullopt, std::nullopt, std::nullopt, std::nullopt, Theme::Dark}).ok());
  auto bytes = base::read_file(dir.path() / "blocker" / "engine-store.json");
  ASSERT_TRUE(bytes.ok());
  auto saved = decode_store(*bytes);
  ASSERT_TRUE(saved.ok());
  // Had the failed Speed patch stayed in memory, this save of the theme would have carried it into
  // the file.
  EXPECT_EQ(saved->settings.quality, Settings{}.quality);
  EXPECT_EQ(saved->settings.theme, Theme::Dark);
}

// Ending a session that is already gone is a success, so two callers may end the same one. It
// raises no event, adds no recent entry and does not even write the store.
TEST_F(EngineTest, EndingAnUnknownSessionDoesNothing) {
  make();
  ASSERT_TRUE(engine->end_session("s-unknown").ok());
  EXPECT_TRUE(events->states.empty());
  EXPECT_TRUE(engine->list_recent()->empty());
  EXPECT_FALSE(fs::exists(store_path));
}

// The duration is in whole seconds, rounded down: 1999 ms gives 1 and 2000 ms gives 2. A start
// 5000 ms after the end gives 0 and must not wrap round to a huge unsigned number.
TEST_F(EngineTest, EndingALoopbackSessionStopsItReportsItAndRecordsIt) {
  struct Case {
    const char* name;
    std::int64_t connected_offset_ms;  // relative to the end time
    std::uint64_t duration_sec;
  };
  const Case cases[] = {
      {"1999 ms rounds down to 1 s", -1999, 1},
      {"exactly 2 s", -2000, 2},
      {"start in the future records 0", 5000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder outlives each engine, so events of the previous case would spoil the count.
    events->states.clear();
    make();
    std::error_code ec;
    fs::remove(store_path, ec);  // the store as the engine holds it, not the last case's file
    const std::int64_t end_at = static_cast<std::int64_t>(kT0) + 10'000;
    // Has a running thread, so end_session must raise the stop flag to get through at all.
    engine->insert_loopback_session(loopback_session("s-1", end_at + c.connected_offset_ms, true));
    now = end_at;
    ASSERT_TRUE(engine->end_session("s-1").ok());
    EXPECT_TRUE(engine->loopback_sessions().empty());
    // One Ended event, with no error text: a session ended on request is not a failure.
    ASSERT_EQ(events->states.size(), 1u);
    EXPECT_EQ(events->states[0],
              (session::SessionStateEvent{"s-1", session::SessionPhase::Ended, std::nullopt, false}));
    auto recent = engine->list_recent();
    ASSERT_EQ(recent->size(), 1u);
    EXPECT_EQ(recent->front(),
              (RecentConnection{"123456789", "Studio (loopback)", session::DeviceOs::Linux,
                                static_cast<std::uint64_t>(end_at + c.connected_offset_ms), c.duration_sec}));
    EXPECT_EQ(on_disk().recent, *recent);
  }
}

// Sessions with one device (as every loopback session is) each keep their
// entry; the twenty newest stay.
TEST_F(EngineTest, RecentListKeepsTheTwentyNewestSessions) {
  // Sessions 0 to 20 begin one second apart, which makes one more than the list holds.
  make();
  for (int i = 0; i < 21; ++i) {
    auto s = loopback_session("s-" + std::to_string(i), static_cast<std::int64_t>(kT0) + i * 1000);
    engine->insert_loopback_session(std::move(s));
    ASSERT_TRUE(engine->end_session("s-" + std::to_string(i)).ok());
  }
  auto recent = engine->list_recent();
  ASSERT_EQ(recent->size(), 20u);
  for (std::size_t i = 0; i < recent->size(); ++i) {
    EXPECT_EQ((*recent)[i].device_id, "123456789");
    // Index 0 holds session 20, begun at kT0 + 20000, and index 19 holds session 1, at kT0 + 1000.
    // Session 0, begun at kT0, is the one dropped.
    EXPECT_EQ((*recent)[i].connected_at, kT0 + (20 - i) * 1000) << "newest first, the oldest dropped";
  }
  EXPECT_EQ(on_disk().recent, *recent);
}

// Inserting under an id already in use must stop the session it displaces; otherwise its thread
// would go on running with nothing left to stop it by.
TEST_F(EngineTest, ReplacingALoopbackSessionStopsTheOldOne) {
  make();
  auto first = loopback_session("s-1", 0, true);
  // Kept aside because the session is moved into the engine and is gone from it after the second
  // insert.
  auto old_shared = first.shared;
  engine->insert_loopback_session(std::move(first));
  engine->insert_loopback_session(loopback_session("s-1", 0));
  EXPECT_EQ(old_shared->stop.load(), 1);
  EXPECT_EQ(engine->loopback_sessions().size(), 1u);
}

// A quality takes effect through the shared state: the engine stores the matching bitrate in the
// atomic that the running stream also holds, without restarting the session.
TEST_F(EngineTest, QualityAndDisplayOfALoopbackSession) {
  make();
  engine->insert_loopback_session(loopback_session("s-1", 0));
  auto shared = engine->loopback_sessions().at("s-1").shared;
  struct QualityCase {
    session::Quality quality;
    std::uint32_t bitrate;
  };
  for (const auto& c :
       {QualityCase{session::Quality::Fidelity, 30'000'000}, QualityCase{session::Quality::Balanced, 15'000'000},
        QualityCase{session::Quality::Speed, 8'000'000}}) {
    ASSERT_TRUE(engine->set_quality("s-1", c.quality).ok());
    EXPECT_EQ(shared->target_bitrate.load(), c.bitrate);
  }

  struct DisplayCase {
    const char* name;
    std::string session;
    std::string display;
    std::optional<std::string> error;
  };
  // An unknown session is reported as ended even though the display name would be right, while a
  // wrong display in a live session names that display in its error.
  const DisplayCase cases[] = {
      {"own display", "s-1", "loopback-0", std::nullopt},
      {"other display", "s-1", "remote-0", "Display remote-0 is not part of this session."},
      {"unknown session", "s-9", "loopback-0", "That session has already ended."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = engine->select_display(c.session, c.display);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      EXPECT_TRUE(r.ok());
    }
  }
  auto gone = engine->set_quality("s-9", session::Quality::Speed);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "That session has already ended.");
}

// The same commands as for loopback sessions, but the session lives in the map of the hosting
// state. The engine has to look there as well when it is given an id.
TEST_F(EngineTest, RemoteSessionsAreFoundSteeredAndEnded) {
  auto rdv = std::make_shared<FakeRdv>();
  auto hosting = hosting_with(rdv);
  make(hosting);
  rdv_client::PeerInfo peer;
  peer.device_id = 987654321;
  peer.name = "Laptop";
  peer.platform = "windows";
  HostSession session;
  session.info = session_info_new("abcd", peer, session::Quality::Speed, "Screen of Laptop");
  session.info.connected_at = static_cast<std::int64_t>(kT0);
  // Starts at Balanced, so the 30000000 expected after set_quality can only come from that call.
  session.shared = media::host_session_shared_new(session::Quality::Balanced);
  auto shared = session.shared;
  session.threads.push_back(waiting_thread([shared] { return shared->stop.load(std::memory_order_acquire); }));
  {
    // Session threads and the engine share this map, so it is touched only with its mutex held.
    // The block releases the mutex before the engine's commands, which take it themselves.
    std::lock_guard lock(hosting->sessions->mutex);
    // With a new id there is no earlier session to hand back, so the result is empty.
    EXPECT_FALSE(host_sessions_insert(hosting->sessions->map, "abcd", std::move(session)).has_value());
  }

  // What comes back is the set of sessions that holds the id, not the session itself; an unknown
  // id gives null.
  EXPECT_EQ(engine->find_session("abcd"), hosting->sessions);
  EXPECT_EQ(engine->find_session("other"), nullptr);
  ASSERT_TRUE(engine->set_quality("abcd", session::Quality::Fidelity).ok());
  EXPECT_EQ(shared->target_bitrate.load(), 30'000'000u);
  // A remote session has the single display remote-0, so the loopback display's id is refused.
  EXPECT_TRUE(engine->select_display("abcd", "remote-0").ok());
  EXPECT_FALSE(engine->select_display("abcd", "loopback-0").ok());

  // 65.5 seconds after the start, recorded below as 65.
  now = static_cast<std::int64_t>(kT0) + 65'500;
  ASSERT_TRUE(engine->end_session("abcd").ok());
  EXPECT_TRUE(shared->stop.load());
  EXPECT_EQ(engine->find_session("abcd"), nullptr);
  ASSERT_EQ(events->states.size(), 1u);
  EXPECT_EQ(events->states[0].phase, session::SessionPhase::Ended);
  EXPECT_EQ(engine->list_recent()->front(),
            (RecentConnection{"987654321", "Laptop", session::DeviceOs::Windows, kT0, 65}));
}

// The person here ends what other computers hold with this one: one by
// its id, or all when hosting goes off; sessions this computer views go on.
TEST_F(EngineTest, HostedSessionsEndByThePersonHereAndViewedOnesGoOn) {
  // Also covers the order in which a session is told to end: the reason is stored first and the
  // stop flag after it.
  auto rdv = std::make_shared<FakeRdv>();
  auto hosting = hosting_with(rdv);
  make(hosting);
  // Keeps the shared state of each session reachable by id after the engine has dropped the
  // session.
  std::map<std::string, std::shared_ptr<media::SessionShared>> shared;
  // Adds a session whose thread acts as the sender: it waits for the stop flag, then turns the
  // reason code it finds into text the test can read.
  auto add = [&](const std::string& id, bool viewer, std::uint64_t device = 987654321) {
    HostSession session = remote_session(id, viewer, device);
    auto s = session.shared;
    // The sender reads the flag when it stops: it must be set by then.
    session.threads.push_back(std::thread([s] {
      while (!s->stop.load(std::memory_order_acquire)) std::this_thread::yield();
      // Read only after `stop` was seen with acquire order, so a reason stored before the flag is
      // visible here. Were the flag raised first, this could read the old value and say "stopped".
      const std::uint8_t why = s->end_why.load(std::memory_order_acquire);
      s->set_end_reason(why == proto::kSessionEndByPerson        ? "by person"
                        : why == proto::kSessionEndProgramClosed ? "program closed"
                                                                 : "stopped");
    }));
    shared[id] = s;
    std::lock_guard lock(hosting->sessions->mutex);
    (void)host_sessions_insert(hosting->sessions->map, id, std::move(session));
  };
  add("hosted-1", false);
  add("hosted-2", false);
  add("viewed", true);

  struct Case {
    const char* name;
    std::string id;
    bool ok;
  };
  // A session viewed from here is refused just like an unknown id, so this command cannot end what
  // this computer watches elsewhere.
  const Case refused[] = {{"an unknown id", "nope", false}, {"a session this computer views", "viewed", false}};
  for (const auto& c : refused) {
    auto r = engine->end_hosted_session(c.id);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, "This computer hosts no session with that id.") << c.name;
  }
  EXPECT_FALSE(shared["viewed"]->stop.load());

  ASSERT_TRUE(engine->end_hosted_session("hosted-1").ok());
  // Readable at once because the command returns only after the sender thread has finished.
  EXPECT_EQ(shared["hosted-1"]->end_reason(), "by person");
  EXPECT_EQ(engine->find_session("hosted-1"), nullptr);
  ASSERT_EQ(events->states.size(), 1u);
  EXPECT_EQ(events->states[0].session_id, "hosted-1");
  EXPECT_EQ(events->states[0].phase, session::SessionPhase::Ended);
  EXPECT_EQ(engine->list_recent()->front().name, "Laptop hosted-1");

  // Without an argument the reason is that the person here ended it. hosted-2 is the one hosted
  // session left at this point.
  ASSERT_TRUE(engine->stop_hosting().ok());
  EXPECT_EQ(shared["hosted-2"]->end_reason(), "by person");
  EXPECT_EQ(engine->find_session("hosted-2"), nullptr);
  EXPECT_EQ(engine->find_session("viewed"), hosting->sessions);
  EXPECT_FALSE(shared["viewed"]->stop.load());
  EXPECT_EQ(events->states.size(), 2u);
  // This program closing says so to the viewers of what it hosts.
  add("hosted-3", false);
  // The same command with another reason code, which the sender passes on in place of the
  // person's.
  ASSERT_TRUE(engine->stop_hosting(proto::kSessionEndProgramClosed).ok());
  EXPECT_EQ(shared["hosted-3"]->end_reason(), "program closed");
  EXPECT_EQ(engine->find_session("hosted-3"), nullptr);
  EXPECT_FALSE(shared["viewed"]->stop.load());
  EXPECT_EQ(events->states.size(), 3u);
  ASSERT_TRUE(engine->end_session("viewed").ok());
  // Ending a viewed session sets neither of the two hosting reasons, so the thread falls through
  // to the last text.
  EXPECT_EQ(shared["viewed"]->end_reason(), "stopped");

  // A device blocked while it is connected: what it holds here ends, the
  // sessions of other devices go on.
  add("blocked-1", false, 111);
  // A second session of the same device, so that ending just the first match would be noticed.
  add("blocked-2", false, 111);
  add("other", false, 222);
  // 333 holds no session here and is passed over without an error; 111 holds two, and both must
  // end.
  ASSERT_TRUE(engine->end_hosted_sessions_of({"333", "111"}).ok());
  for (const char* id : {"blocked-1", "blocked-2"}) {
    EXPECT_EQ(shared[id]->end_reason(), "by person") << id;
    EXPECT_EQ(engine->find_session(id), nullptr) << id;
  }
  EXPECT_FALSE(shared["other"]->stop.load());
  EXPECT_EQ(engine->find_session("other"), hosting->sessions);
  // Three hosted sessions, one viewed and two of the blocked device: 3 + 1 + 2 = 6.
  EXPECT_EQ(events->states.size(), 6u);
  // Ends "other", the last session left, so that no sender thread is still spinning.
  ASSERT_TRUE(engine->end_hosted_sessions().ok());
}

// A session that ends without this side ending it (the viewer left, the
// link went) is kept among the recent connections as one this side ended
// is, once; and a page told of an end finds the session in the list.
TEST_F(EngineTest, EverySessionEndIsKeptOnceAndListedBeforeItIsTold) {
  auto hosting = hosting_with(std::make_shared<FakeRdv>());
  make(hosting);
  std::vector<std::size_t> listed_when_told;
  // Reads the list from inside the event, as a page would. The entry must therefore be stored
  // before the event goes out, and the engine must not hold a lock then that list_recent needs.
  events->on_state = [&](const session::SessionStateEvent&) {
    listed_when_told.push_back(engine->list_recent()->size());
  };
  auto add = [&](const std::string& id, bool viewer) {
    HostSession session = remote_session(id, viewer);
    std::lock_guard lock(hosting->sessions->mutex);
    (void)host_sessions_insert(hosting->sessions->map, id, std::move(session));
  };
  // Marks the media as ended but leaves the session in the map, which is the state a session is in
  // when its other side goes away.
  auto end_by_itself = [&](const std::string& id) {
    std::lock_guard lock(hosting->sessions->mutex);
    media::session_media_end(*hosting->sessions->map.at(id).shared, "The viewer ended the session.");
  };
  // All three sessions began at kT0, so each one that ends now has lasted 5 seconds.
  now = static_cast<std::int64_t>(kT0) + 5000;
  add("left-by-viewer", false);
  add("still-live", false);
  add("viewed", true);
  end_by_itself("left-by-viewer");
  end_by_itself("viewed");
  ASSERT_TRUE(hosting->keep_ended);
  // Of the two sessions marked ended only the hosted one is reaped: the viewed one stays until it
  // is ended from here, and still-live has not ended.
  EXPECT_EQ(reap_host_sessions(*hosting->sessions, events.get(), hosting->keep_ended), 1u);
  // Reaped once: a second look finds nothing more to keep.
  EXPECT_EQ(reap_host_sessions(*hosting->sessions, events.get(), hosting->keep_ended), 0u);
  // The session viewed here ended on the other side; the page ends it here.
  ASSERT_TRUE(engine->end_session("viewed").ok());
  // A third way to end, after the reaper and end_session; all of them have to store the entry in
  // the same way.
  ASSERT_TRUE(engine->end_hosted_session("still-live").ok());

  // The hook refers to a local vector of this test, while the recorder belongs to the fixture and
  // lives longer.
  events->on_state = nullptr;

  const auto recent = engine->list_recent();
  ASSERT_TRUE(recent.ok());
  std::vector<std::string> names;
  for (const auto& r : *recent) names.push_back(r.name);
  // The starts are all equal, so the order is that of the ends, the latest first.
  EXPECT_EQ(names, (std::vector<std::string>{"Laptop still-live", "Laptop viewed", "Laptop left-by-viewer"}));
  EXPECT_EQ(recent->back().duration_sec, 5u);
  EXPECT_EQ(on_disk().recent.size(), 3u);
  // The first event finds one entry, the second two and the third three: each session is already
  // listed when its own end is told.
  EXPECT_EQ(listed_when_told, (std::vector<std::size_t>{1, 2, 3}));
}

// A sink with an identity to compare; the tests check which sink sits in a session, and no frames
// are sent to it.
class CountingSink final : public media::VideoSink {
 public:
  void take(const media::ReceivedFrame&) override { ++frames; }
  int frames = 0;
};

TEST_F(EngineTest, VideoSinksAttachToLiveSessionsOnly) {
  auto hosting = hosting_with(std::make_shared<FakeRdv>());
  make(hosting);
  HostSession remote;
  remote.info.session_id = "remote";
  remote.shared = media::host_session_shared_new(session::Quality::Balanced);
  // Taken before the session is moved into the map, so the slot can be looked at from outside.
  auto remote_shared = remote.shared;
  {
    std::lock_guard lock(hosting->sessions->mutex);
    (void)host_sessions_insert(hosting->sessions->map, "remote", std::move(remote));
  }
  ViewSession loopback = loopback_session("loop", static_cast<std::int64_t>(kT0));
  auto loopback_shared = loopback.shared;
  engine->insert_loopback_session(std::move(loopback));

  struct Case {
    const char* name;
    std::string session_id;
    // Reads the sink back from where the stream would find it; called after attaching, so it sees
    // the new value.
    std::function<std::shared_ptr<media::VideoSink>()> slot;
    bool ok;
  };
  const Case cases[] = {
      {"a remote session's slot", "remote", [&] { return remote_shared->video_sink.get(); }, true},
      {"a loopback session's slot", "loop",
       [&] {
         // The loopback slot is a plain shared pointer guarded by this mutex, while the remote one
         // is read through its own get().
         std::lock_guard lock(loopback_shared->sink_mutex);
         return loopback_shared->sink;
       },
       true},
      {"no session by that id", "gone", [] { return std::shared_ptr<media::VideoSink>(); }, false},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<CountingSink>();
    auto attached = engine->attach_video_sink(c.session_id, sink);
    EXPECT_EQ(attached.ok(), c.ok) << c.name;
    if (!attached.ok()) {
      EXPECT_EQ(attached.error().text, "That session has already ended.") << c.name;
    }
    // For the unknown id the slot gives null, which never equals the new sink, so one comparison
    // serves both outcomes.
    EXPECT_EQ(c.slot() == sink, c.ok) << c.name;
  }
}

// Destroying the engine must end hosted and viewed sessions alike, without end_session having been
// called for them.
TEST_F(EngineTest, ReleasingTheEngineStopsItsRemoteSessions) {
  auto hosting = hosting_with(std::make_shared<FakeRdv>());
  make(hosting);
  // Holds the shared states past the engine's end, so the stop flags can still be read.
  std::vector<std::shared_ptr<media::SessionShared>> shared;
  // Weak, so the test does not keep the sinks alive. Since the shared states do live on, a sink is
  // gone only if its slot was emptied, not merely because the session was freed.
  std::vector<std::weak_ptr<media::VideoSink>> sinks;
  for (const char* id : {"hosted", "viewed"}) {
    HostSession session;
    session.info.session_id = id;
    session.viewer = std::string(id) == "viewed";
    session.shared = media::host_session_shared_new(session::Quality::Balanced);
    auto s = session.shared;
    auto sink = std::make_shared<CountingSink>();
    s->video_sink.set(sink);
    sinks.push_back(sink);
    session.threads.push_back(waiting_thread([s] { return s->stop.load(std::memory_order_acquire); }));
    shared.push_back(s);
    std::lock_guard lock(hosting->sessions->mutex);
    (void)host_sessions_insert(hosting->sessions->map, id, std::move(session));
  }
  // Set by hand as no hosting loop runs here; the engine has to clear it when it goes.
  hosting->running = true;

  engine.reset();

  EXPECT_FALSE(hosting->running.load());
  std::lock_guard lock(hosting->sessions->mutex);
  EXPECT_TRUE(hosting->sessions->map.empty());
  for (std::size_t i = 0; i < shared.size(); ++i) {
    EXPECT_TRUE(shared[i]->stop.load()) << i;
    EXPECT_TRUE(sinks[i].expired()) << "the video sink outlived session " << i;
  }
}

// The engine's own id is 555000111, so 123456789 is another computer. Dashes and blanks are
// dropped from what was typed, and the message shows the plain digits.
TEST_F(EngineTest, ConnectChecksTheDeviceIdAndSecret) {
  struct Case {
    const char* name;
    bool hosting;
    ConnectRequest request;
    std::string error;
  };
  const std::string unreachable =
      "Device 123456789 is not reachable: only this computer (555000111, over loopback) can be reached right now. "
      "Remote connections are disabled in this build (TR_RDV=off).";
  // The id is checked for its form as well as its size: "abc" leaves no digits, and the 21-digit
  // one does not fit in 64 bits and must get the same answer instead of wrapping to some other id.
  const Case cases[] = {
      {"another id without the service, typed with dashes", false, {"123-456-789", "ABC-DEF"}, unreachable},
      {"another id without the service, typed with blanks", false, {"123 456 789", "x"}, unreachable},
      {"password on the remote path",
       true,
       {"123456789", "pw", SecretKind::Password},
       "Unattended passwords are not supported yet; use the one-time code shown on the other computer."},
      {"no digits", true, {"abc", "ABC-DEF"}, "A device ID is 9 digits."},
      {"beyond 64 bits", true, {"123456789012345678901", "ABC-DEF"}, "A device ID is 9 digits."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreData d = stored();
    d.device_id = "555000111";
    // A null hosting state makes the engine give its reason for being without remote connections,
    // which forms the end of the "not reachable" text.
    make(c.hosting ? hosting_with(std::make_shared<FakeRdv>()) : nullptr, d);
    auto r = engine->connect(c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// No session s-1 exists here, yet the answer is that the feature is not available and not that the
// session has ended.
TEST_F(EngineTest, OperationsThisBuildDoesNotOffer) {
  make();
  const std::string tail = " is not available yet: this build streams a local loopback session only.";
  struct Case {
    const char* name;
    std::function<EngineResult<void>()> run;
    std::string text;
  };
  const Case cases[] = {
      {"sync_clipboard", [&] { return engine->sync_clipboard("s-1"); }, "Clipboard sync" + tail},
      {"send_files",
       [&] {
         return engine->send_files({"s-1", {"/tmp/a"}});
       },
       "File transfer" + tail},
      {"send_key_combo",
       [&] {
         return engine->send_key_combo("s-1", {"Ctrl", "C"});
       },
       "Sending key combinations" + tail},
      {"set_unattended_password", [&] { return engine->set_unattended_password(""); }, "Unattended access" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
  }
}

// Has no store, events or clock to set up: each call must fail with one fixed text, whatever its
// arguments.
TEST(UnavailableEngineTest, EveryOperationFailsWithTheSameText) {
  UnavailableEngine e;
  std::vector<std::optional<EngineError>> errors;
  // Generic because the results carry different value types; it keeps just the error, or nothing
  // if a call succeeded, which the loop below would report.
  auto keep = [&](const auto& r) { errors.push_back(r.ok() ? std::nullopt : std::optional(r.error())); };
  keep(e.get_identity());
  keep(e.rotate_one_time_code());
  keep(e.list_devices());
  keep(e.list_recent());
  keep(e.connect({"1", "2"}));
  keep(e.end_session("s"));
  keep(e.set_quality("s", session::Quality::Speed));
  keep(e.select_display("s", "d"));
  keep(e.sync_clipboard("s"));
  keep(e.send_files({}));
  keep(e.send_key_combo("s", {}));
  keep(e.get_settings());
  keep(e.update_settings({}));
  keep(e.set_unattended_password("pw"));
  // One entry for each call above; a new operation needs its own line there and a higher count
  // here.
  ASSERT_EQ(errors.size(), 14u);
  for (const auto& err : errors) {
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), "The Tovak Remote engine is not connected to this build yet.");
  }
}

// The platform text is matched exactly, case included, and anything not recognised counts as
// macOS, so "Windows" with a capital gives Macos. A peer without a name is shown as "Device" and
// its id, here "Device 42".
TEST(SessionInfoTest, PeerRecordFromTheOffer) {
  struct Case {
    const char* name;
    std::string platform;
    std::string peer_name;
    session::DeviceOs os;
    std::string shown_name;
  };
  const Case cases[] = {
      {"windows", "windows", "Box", session::DeviceOs::Windows, "Box"},
      {"linux", "linux", "Box", session::DeviceOs::Linux, "Box"},
      {"ios", "ios", "Box", session::DeviceOs::Ios, "Box"},
      {"android", "android", "Box", session::DeviceOs::Android, "Box"},
      {"macos", "macos", "Box", session::DeviceOs::Macos, "Box"},
      {"case differs counts as macos", "Windows", "Box", session::DeviceOs::Macos, "Box"},
      {"empty name falls back to the id", "linux", "", session::DeviceOs::Linux, "Device 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rdv_client::PeerInfo peer;
    peer.device_id = 42;
    peer.name = c.peer_name;
    peer.platform = c.platform;
    session::SessionInfo info = session_info_new("sid", peer, session::Quality::Fidelity, "This screen");
    EXPECT_EQ(info.peer.id, "42");
    EXPECT_EQ(info.peer.name, c.shown_name);
    EXPECT_EQ(info.peer.os, c.os);
    EXPECT_TRUE(info.peer.online);
    // Left unset because nothing has been measured yet; the loopback device, by contrast, reports
    // a real 0.
    EXPECT_FALSE(info.peer.latency_ms.has_value());
    ASSERT_EQ(info.displays.size(), 1u);
    // The host streams its own screen's size, which only its first picture
    // says: no size or rate is made up before.
    EXPECT_EQ(info.displays[0], (session::SessionDisplay{"remote-0", "This screen", 0, 0, 0, true}));
    EXPECT_EQ(info.active_display_id, "remote-0");
    EXPECT_EQ(info.quality, session::Quality::Fidelity);
    // The copy must compare equal in full, so a field that cloning leaves out would show here if
    // its value differs from the default.
    EXPECT_EQ(clone_session_info(info), info);
  }
}

}  // namespace
}  // namespace tr::engine
