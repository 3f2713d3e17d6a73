/*
 * Starts the engine and the application set-up in temporary folders, with environment variables
 * set per test and small local servers in the role of the rendezvous service. Most checks look at
 * what a start leaves behind: the files and their permission bits, the exact text on standard
 * error, and what the engine API answers. Registration goes on in the background after
 * bootstrap_engine returns, so tests that depend on it wait for the worker's first answer or poll
 * until it has registered. Reading the captured standard error ends the capture, so that comes
 * after the output of interest.
 */
#include "startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>

#include "tr/base/file.hpp"
#include "tr/capture/capture_source.hpp"
#include "tr/engine/rdv.hpp"
#include "tr/engine/store.hpp"
#include "tr/test/rdv_test_service.hpp"
#include "tr/testsupport/local_engine.hpp"
#include "tr/testsupport/scoped.hpp"
#include "tr/testsupport/silent_listener.hpp"
#include "tr/host_service/memory_credential_store.hpp"
#include "tr/ipc/hosting_switch.hpp"
#include "window_state.hpp"
#include "xdg_paths.hpp"

namespace tr::app {
namespace {

namespace fs = std::filesystem;
using testsupport::EnvVar;
using testsupport::TempDir;

// Captures what is written to standard error while it lives.
class StderrCapture {
 public:
  // Flushing first sends text that was buffered earlier to the real standard error instead of into
  // the capture. Descriptor 2 itself is redirected, so writes that bypass the C stream are caught
  // as well.
  StderrCapture() : file_("tr-stderr") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open((file_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  // Reading ends the capture: descriptor 2 is put back first, and whatever is written later goes
  // to the real standard error. A second call returns the same text again.
  std::string text() {
    restore();
    std::ifstream in(file_.path() / "err");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  // Both text() and the destructor come through here, and saved_ == -1 marks the work as done, so
  // the second call does nothing.
  void restore() {
    if (saved_ < 0) return;
    // The flush has to come before descriptor 2 is switched back, or text still in the buffer
    // would miss the file.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  TempDir file_;
  int saved_ = -1;
};

using NoEvents = testsupport::QuietEvents;

// Keeps just the permission bits, without the file type. The struct starts zeroed, so a missing
// file reads as 0, which matches neither 0600 nor 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The mode is set by chmod after writing because the umask shapes the mode of a new file and an
// existing file keeps its old one. The temporary stream closes at the end of its statement, so the
// text is on disk by then.
void write(const fs::path& p, const std::string& text, mode_t mode) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

// Counts newline characters, so a last line without one is not counted. Tests use it to show that
// a message was printed once and nothing was printed beside it.
std::size_t lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(EngineBootstrap, NoStoreMakesANewIdentityAndNoRequestWithRendezvousOff) {
  TempDir dir;
  EnvVar rdv("TR_RDV", "off");
  StderrCapture err;
  auto boot = bootstrap_engine(dir.path(), std::make_shared<NoEvents>(), false);
  EXPECT_EQ(err.text(), "");
  ASSERT_FALSE(boot.failure);
  ASSERT_NE(boot.video_engine, nullptr);
  EXPECT_EQ(boot.remote_unavailable, std::string(engine::kRdvDisabledText));
  auto id = boot.engine_api->get_identity();
  ASSERT_TRUE(id);
  // Nine characters with a value of at least 100000000 means nine digits with no leading zero, so
  // the ID keeps its length when it is turned into a number and back.
  EXPECT_EQ(id->device_id.size(), 9u);
  EXPECT_GE(std::stoull(id->device_id), 100000000u);
  EXPECT_EQ(id->device_name, engine::default_device_name());
  EXPECT_EQ(id->device_name.find(".local"), std::string::npos);
  const fs::path store = dir.path() / "engine-store.json";
  EXPECT_TRUE(fs::exists(store));
  EXPECT_EQ(mode_of(store), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "device.key")) << "no device key is needed without rendezvous";
}

TEST(EngineBootstrap, EmptyRendezvousAddressIsTheSameAsOff) {
  TempDir dir;
  EnvVar rdv("TR_RDV", "");
  StderrCapture err;
  auto boot = bootstrap_engine(dir.path(), std::make_shared<NoEvents>(), false);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(boot.remote_unavailable, std::string(engine::kRdvDisabledText));
}

TEST(EngineBootstrap, ACorruptStoreIsReportedAndLeftAlone) {
  TempDir dir;
  EnvVar rdv("TR_RDV", "off");
  const fs::path store = dir.path() / "engine-store.json";
  write(store, "{ not json", 0600);
  StderrCapture err;
  auto boot = bootstrap_engine(dir.path(), std::make_shared<NoEvents>(), false);
  const std::string text = err.text();
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // prefix check. The parser's own wording inside the brackets is left open.
  EXPECT_EQ(text.rfind("tovak-remote: engine failed to start, UI calls will error: The local engine store at " +
                           store.string() + " is corrupt (",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("). Delete it to start fresh.\n"), std::string::npos) << text;
  EXPECT_EQ(lines(text), 1u);
  // The damaged file must stay byte for byte as it was, since the message leaves it to the user to
  // delete it.
  EXPECT_EQ(read(store), "{ not json");
  ASSERT_TRUE(boot.failure);
  EXPECT_EQ(boot.video_engine, nullptr);
  // The API object exists even after a failed start. Its calls return a fixed error text, so
  // callers need no null check.
  auto id = boot.engine_api->get_identity();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text, engine::UnavailableEngine::kText);
}

// A store that cannot be saved at the start still gives the engine: the
// failure is reported, the engine answers from the store it has (what must
// be saved to be shown, the code, fails while the save does), and a later
// change saves it once that can be done.
TEST(EngineBootstrap, AStoreThatCannotBeSavedAtTheStartStillServes) {
  TempDir dir;
  EnvVar rdv("TR_RDV", "off");
  const fs::path store = dir.path() / "engine-store.json";
  fs::create_directories(store);  // in the way of the file: no save replaces a folder
  StderrCapture err;
  auto boot = bootstrap_engine(dir.path(), std::make_shared<NoEvents>(), false);
  const std::string text = err.text();
  // The streamed part is evaluated when the check fails, and failure holds a value in just that
  // case, so the dereference is sound.
  EXPECT_FALSE(boot.failure) << *boot.failure;
  ASSERT_NE(boot.video_engine, nullptr);
  EXPECT_EQ(text.find("engine failed to start"), std::string::npos) << text;
  // The system's reason follows the colon and is not compared, because its wording is not the
  // program's own.
  EXPECT_NE(text.find("Could not save engine state to " + store.string() + ": "), std::string::npos) << text;
  EXPECT_EQ(lines(text), 1u) << text;
  EXPECT_TRUE(boot.engine_api->get_settings());
  auto devices = boot.engine_api->list_devices();
  ASSERT_TRUE(devices && devices->size() == 1u);

  // Once the folder is gone the path is free, and rotating the code makes the engine save again.
  // Loading the store from disk then shows that the device ID in use from the start and the new
  // code both reached the file.
  fs::remove(store);
  auto rotated = boot.engine_api->rotate_one_time_code();
  ASSERT_TRUE(rotated) << rotated.error().text;
  auto saved = engine::load_store(dir.path());
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(saved->data.device_id, devices->front().id);
  EXPECT_EQ(rotated->device_id, devices->front().id);
  EXPECT_EQ(saved->data.one_time_code, rotated->one_time_code);
}

TEST(EngineBootstrap, AnUnreachableRendezvousServiceIsAskedAgain) {
  TempDir dir;
  // A port nothing listens on: the connection is refused at once.
  EnvVar rdv("TR_RDV", "http://127.0.0.1:1///");
  StderrCapture err;
  auto boot = bootstrap_engine(dir.path(), std::make_shared<NoEvents>(), false);
  ASSERT_FALSE(boot.failure);
  EXPECT_FALSE(boot.remote_unavailable);
  ASSERT_NE(boot.video_engine, nullptr);
  ASSERT_NE(boot.video_engine->hosting(), nullptr);
  // The line on standard error comes from the background attempt. Reading the capture before that
  // attempt has finished could miss the line and would also end the capture.
  boot.video_engine->hosting()->worker->await_first_answer();
  const std::string text = err.text();
  EXPECT_EQ(text.rfind("tovak-remote: rendezvous http://127.0.0.1:1 not answering, retrying: ", 0), 0u) << text;
  EXPECT_EQ(lines(text), 1u) << text;
  EXPECT_FALSE(boot.video_engine->hosting()->worker->registered());
  EXPECT_FALSE(boot.video_engine->remote_unavailable()) << "it is asked again";
  // No ID to show until the service has given one.
  EXPECT_FALSE(boot.engine_api->get_identity().ok());
}

TEST(EngineBootstrap, RegistersWithAReachableRendezvousService) {
  TempDir dir;
  test::RdvTestService service;
  ASSERT_TRUE(service.start());
  EnvVar rdv("TR_RDV", service.base_url().c_str());
  StderrCapture err;
  auto boot = bootstrap_engine(dir.path(), std::make_shared<NoEvents>(), false);
  ASSERT_FALSE(boot.failure);
  EXPECT_FALSE(boot.remote_unavailable);
  ASSERT_NE(boot.video_engine, nullptr);
  ASSERT_NE(boot.video_engine->hosting(), nullptr);
  boot.video_engine->hosting()->worker->await_first_answer();
  EXPECT_EQ(err.text(), "");
  EXPECT_TRUE(boot.video_engine->hosting()->worker->registered());
  // One request shows that a successful registration is not repeated while the first answer is
  // awaited.
  EXPECT_EQ(service.request_count("/v1/register"), 1u);
  auto body = service.last_body("/v1/register");
  ASSERT_TRUE(body);
  // The quotes are part of the search, so this matches a whole JSON string and not a longer word
  // that contains linux.
  EXPECT_NE(body->find("\"linux\""), std::string::npos) << *body;
  EXPECT_EQ(mode_of(dir.path() / "device.key"), 0600u);
}

// A service that takes the connection and never answers (or a network that
// drops every packet) holds nothing at start: the engine is there at once,
// says plainly that the service is not answering yet (then that it did not
// answer), and registers once it answers.
TEST(EngineBootstrap, ASilentRendezvousServiceHoldsNothingAndIsRegisteredWithOnceItAnswers) {
  TempDir dir;
  testsupport::SilentListener silent;
  EnvVar rdv("TR_RDV", silent.http_url().c_str());
  StderrCapture err;
  // The clock starts right before the bootstrap and is read right after it, so the bound covers
  // the start alone and not the wait for registration further down.
  const auto began = std::chrono::steady_clock::now();
  auto boot = bootstrap_engine(dir.path(), std::make_shared<NoEvents>(), false);
  // A generous bound: the service's silence lasts the client's 40 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  ASSERT_FALSE(boot.failure);
  ASSERT_NE(boot.video_engine, nullptr);
  ASSERT_NE(boot.video_engine->hosting(), nullptr);
  EXPECT_FALSE(boot.video_engine->remote_unavailable());
  auto id = boot.engine_api->get_identity();
  ASSERT_FALSE(id.ok());
  // Not answering yet, or, once the first attempt gave up on its silence, that.
  EXPECT_TRUE(id.error().text == engine::kNotRegisteredText ||
              id.error().text.starts_with(rdv_client::kServiceNoAnswerText))
      << id.error().text;

  // The service answers from now on, on the same address.
  silent.hang_up();
  // The new service takes the port the silent listener used, so the listener has to let go of it
  // first. The engine keeps its configured address and finds the service there on a later attempt.
  test::RdvTestService service(test::RdvServiceConfig{.port = silent.port()});
  ASSERT_TRUE(service.start());
  const auto& worker = boot.video_engine->hosting()->worker;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polling ends at registration or after 30 seconds, whichever comes first. The assertion after
  // the loop tells the two apart.
  while (!worker->registered() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(worker->registered());
  id = boot.engine_api->get_identity();
  ASSERT_TRUE(id.ok()) << id.error().text;
  // The worker holds the ID as a number and the API gives it as text. Reading the optional is fine
  // here because registration was asserted above.
  EXPECT_EQ(id->device_id, std::to_string(*worker->device_id()));
  (void)err.text();
}

// A service whose first answer refuses keeps the rule it had when that answer
// was awaited at start: no hosting this run, the answer as the reason, one
// line on standard error, and this computer's own ID and code.
TEST(EngineBootstrap, AServiceThatRefusesLeavesTheEngineWithoutHosting) {
  struct Case {
    const char* name;
    const char* path;
    int status;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {"health check refused", "/healthz", 403, R"({"error":"this version is not served"})",
       "this version is not served"},
      {"registration refused", "/v1/register", 403, R"({"error":"device blocked"})", "device blocked"},
  };
  // One service is used for both cases. A forced reply is used up by the request it answers, so
  // the refused health check of the first case does not carry over into the second.
  test::RdvTestService service;
  ASSERT_TRUE(service.start());
  EnvVar rdv("TR_RDV", service.base_url().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so no key or store from the case before can influence the
    // start.
    TempDir dir;
    service.force_reply(c.path, c.status, c.body);
    StderrCapture err;
    auto boot = bootstrap_engine(dir.path(), std::make_shared<NoEvents>(), false);
    ASSERT_NE(boot.video_engine, nullptr);
    ASSERT_NE(boot.video_engine->hosting(), nullptr);
    boot.video_engine->hosting()->worker->await_first_answer();
    // The whole text is compared, so a second line or a retry message would fail the test. For the
    // first case it ends in "loopback only: this version is not served" and a newline.
    EXPECT_EQ(err.text(),
              "tovak-remote: rendezvous " + service.base_url() + " unavailable, loopback only: " + c.text + "\n");
    EXPECT_EQ(boot.video_engine->remote_unavailable(), std::string(c.text));
    auto id = boot.engine_api->get_identity();
    ASSERT_TRUE(id.ok()) << id.error().text;
    // This is an ID other than the computer's own, so reaching it needs the service. The error
    // must end with the service's own reason, so the user learns why.
    auto elsewhere = boot.engine_api->connect({"222 333 444", "ANY-ONE"});
    ASSERT_FALSE(elsewhere.ok());
    EXPECT_TRUE(elsewhere.error().text.ends_with(std::string("can be reached right now. ") + c.text))
        << elsewhere.error().text;

    // Turning hosting on by hand must not get round the refusal: the switch fails with the same
    // reason. Its configuration folder lies inside the temporary one, so the user's own settings
    // are not touched.
    ipc::HostingSwitchConfig config;
    config.config_dir = [&dir]() -> base::Result<std::filesystem::path, std::string> { return dir.path() / "config"; };
    config.credentials = std::make_shared<host_service::MemoryCredentialStore>();
    ipc::HostingSwitch hosting(std::move(config));
    auto on = hosting.set_enabled(boot.video_engine, true);
    ASSERT_FALSE(on.ok());
    EXPECT_EQ(on.error(), c.text);
  }
}

// A service that is starting, or a proxy or portal in front of it, answers
// with something that is not the service's own answer: that is no answer, so
// the engine keeps asking, says meanwhile that the service is not answering
// yet, and hosts once the service itself answers.
TEST(EngineBootstrap, AnErrorPageAtStartIsAskedAgainUntilTheServiceAnswers) {
  test::RdvTestService service;
  ASSERT_TRUE(service.start());
  EnvVar rdv("TR_RDV", service.base_url().c_str());
  TempDir dir;
  // The forced replies are used up one by one and cover three shapes: an error status with JSON,
  // an error status with a web page, and status 200 with a web page. The last shows that a good
  // status alone does not count as a registration. After them the service gives its ordinary
  // answers.
  service.force_reply("/healthz", 503, R"({"error":"starting"})");
  service.force_reply("/healthz", 502, "<html><body><h1>502 Bad Gateway</h1></body></html>");
  service.force_reply("/v1/register", 200, "<!DOCTYPE html><html><body>Sign in to the network</body></html>");
  StderrCapture err;
  auto boot = bootstrap_engine(dir.path(), std::make_shared<NoEvents>(), false);
  ASSERT_NE(boot.video_engine, nullptr);
  ASSERT_NE(boot.video_engine->hosting(), nullptr);
  const auto& worker = boot.video_engine->hosting()->worker;
  worker->await_first_answer();
  EXPECT_FALSE(boot.video_engine->remote_unavailable());
  // The first attempt has failed, yet remote_unavailable() stays empty. The state is Unreachable,
  // which may still change, and the checks below expect it to become On.
  EXPECT_EQ(ipc::remote_state(*boot.video_engine), ipc::RemoteState::Unreachable);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!worker->registered() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The capture is read here just when the assertion fails. On success it keeps running, so the
  // later read still gets the whole text.
  ASSERT_TRUE(worker->registered()) << err.text();
  EXPECT_FALSE(boot.video_engine->remote_unavailable());
  EXPECT_EQ(ipc::remote_state(*boot.video_engine), ipc::RemoteState::On);
  const std::string text = err.text();
  EXPECT_NE(text.find("not answering, retrying: rendezvous error 503: starting"), std::string::npos) << text;
  // The word "unavailable" belongs to the line printed for a refusal. Its absence shows that none
  // of the three replies was taken for one.
  EXPECT_EQ(text.find("unavailable"), std::string::npos) << text;
  auto id = boot.engine_api->get_identity();
  ASSERT_TRUE(id.ok()) << id.error().text;
}

// Keeps every device list the engine announces.
class DeviceListEvents final : public session::EngineEvents {
 public:
  void session_state(const session::SessionStateEvent&) override {}
  void session_stats(const session::SessionStatsEvent&) override {}
  void session_paths(const session::SessionPathsEvent&) override {}
  void devices_changed(const std::vector<session::DeviceEntry>& devices) override {
    std::lock_guard lock(mutex_);
    lists_.push_back(devices);
  }
  // Returns a copy made under the lock, so a test can go through the lists while a further
  // announcement arrives on another thread.
  std::vector<std::vector<session::DeviceEntry>> lists() {
    std::lock_guard lock(mutex_);
    return lists_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<session::DeviceEntry>> lists_;
};

// What every answer about this computer says its ID is, and a loopback
// session opened by connecting to it (the session is ended again).
struct IdsAnswered {
  // A field stays empty when its call failed or, for identity, when it was not asked for. An empty
  // value therefore never matches a real ID in the comparisons.
  std::string identity, listed, connected_peer;
  std::vector<std::string> recent;
};
// Uses EXPECT and plain conditions because the ASSERT macros return without a value and so do not
// compile in a function that returns one. The recent list is read before connecting, so the
// session opened here cannot show up in it.
IdsAnswered ids_answered(engine::EngineApi& api, std::string_view typed, bool with_identity) {
  IdsAnswered out;
  if (with_identity) {
    auto id = api.get_identity();
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().text);
    if (id.ok()) out.identity = id->device_id;
  }
  auto devices = api.list_devices();
  EXPECT_TRUE(devices.ok() && devices->size() == 1);
  if (devices.ok() && !devices->empty()) out.listed = devices->front().id;
  auto recent = api.list_recent();
  EXPECT_TRUE(recent.ok());
  if (recent.ok())
    for (const auto& r : *recent) out.recent.push_back(r.device_id);
  auto session = api.connect({std::string(typed), "ANY-ONE"});
  EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().text);
  if (session.ok()) {
    out.connected_peer = session->peer.id;
    EXPECT_TRUE(api.end_session(session->session_id).ok());
  }
  return out;
}

// Writes an ID in groups of three, so 123456789 becomes "123 456 789". The text needs at least six
// characters, or substr throws.
std::string grouped(const std::string& id) { return id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6); }

TEST(EngineBootstrap, EveryAnswerCarriesTheIdTheServiceGaveAndKeepsItForTheNextStart) {
  TempDir dir;
  // An earlier run without the service: its own ID, and a session with
  // itself among the recent connections.
  {
    auto store = engine::load_store(dir.path());
    ASSERT_TRUE(store.ok());
    store->data.device_id = "111111111";
    // The second entry carries the computer's own old ID. It is the one that has to move to the
    // new ID, while the other computer's entry must stay as it is.
    store->data.recent = {{"222333444", "Laptop", session::DeviceOs::Windows, 2, 5},
                          {"111111111", "Studio (loopback)", session::DeviceOs::Linux, 1, 3}};
    ASSERT_TRUE(engine::save_store(*store).ok());
  }
  test::RdvTestService service;
  ASSERT_TRUE(service.start());
  // The port is noted so that a second service can later appear at the address the engine already
  // knows.
  const std::uint16_t port = service.port();
  std::string given;
  {
    // The inner scope ends this engine, its capture and its environment setting before the second
    // start reads the same folder.
    EnvVar rdv("TR_RDV", service.base_url().c_str());
    auto events = std::make_shared<DeviceListEvents>();
    StderrCapture err;
    auto boot = bootstrap_engine(dir.path(), events, false);
    ASSERT_NE(boot.video_engine, nullptr);
    boot.video_engine->hosting()->worker->await_first_answer();
    auto id = boot.engine_api->get_identity();
    ASSERT_TRUE(id.ok()) << id.error().text;
    given = id->device_id;
    // If both IDs were equal, the checks below would pass without showing that anything was
    // replaced.
    ASSERT_NE(given, "111111111") << "the stand-in happened to give the stored ID";
    EXPECT_EQ(service.current_code(std::stoull(given)), id->one_time_code) << "the service knows this ID";
    // The ID is typed with spaces here, so connecting also shows that the grouped form is
    // accepted.
    const IdsAnswered answered = ids_answered(*boot.engine_api, grouped(given), true);
    EXPECT_EQ(answered.identity, given);
    EXPECT_EQ(answered.listed, given);
    EXPECT_EQ(answered.connected_peer, given) << "connecting to the shown ID reaches this computer";
    EXPECT_EQ(answered.recent, (std::vector<std::string>{"222333444", given}))
        << "the session with this computer, kept under its old ID, now under the one that reaches it";
    // The file is decoded while the engine is still running, so the new ID must have been saved on
    // registration and not at shutdown.
    auto on_disk = engine::decode_store(read(dir.path() / "engine-store.json"));
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk->device_id, given);
    (void)err.text();
  }
  service.stop();

  // The next start, before the service answers: the same ID is shown and reaches this computer.
  test::RdvTestService later(test::RdvServiceConfig{.port = port});
  // The address is put together by hand from the saved port because the service object exists but
  // has not been started yet.
  EnvVar rdv("TR_RDV", ("http://127.0.0.1:" + std::to_string(port)).c_str());
  auto events = std::make_shared<DeviceListEvents>();
  StderrCapture err;
  auto boot = bootstrap_engine(dir.path(), events, false);
  ASSERT_NE(boot.video_engine, nullptr);
  ASSERT_FALSE(boot.video_engine->hosting()->worker->registered());
  // Identity is left out: in the tests above, an engine that has not registered answers
  // get_identity with an error.
  const IdsAnswered before = ids_answered(*boot.engine_api, given, false);
  EXPECT_EQ(before.listed, given);
  EXPECT_EQ(before.connected_peer, given);

  // A service that gives another ID (this one has never seen the device):
  // the pages hear of it, and every answer carries it from then on.
  ASSERT_TRUE(later.start());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!boot.video_engine->hosting()->worker->registered() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(boot.video_engine->hosting()->worker->registered());
  const std::string other = std::to_string(*boot.video_engine->hosting()->worker->device_id());
  const IdsAnswered after = ids_answered(*boot.engine_api, other, true);
  EXPECT_EQ(after.identity, other);
  EXPECT_EQ(after.listed, other);
  EXPECT_EQ(after.connected_peer, other);
  const auto lists = events->lists();
  // The events object is new for this start, so the count covers this run alone. The ID loaded
  // from the store causes no announcement, and the one from the service causes exactly one.
  ASSERT_EQ(lists.size(), 1u) << "one announcement of the new ID";
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[0][0].id, other);
  (void)err.text();
}

TEST(SecretFiles, LooseKeyAndStoreFilesAreTakenBackToTheOwner) {
  TempDir dir;
  test::RdvTestService service;
  ASSERT_TRUE(service.start());
  EnvVar rdv("TR_RDV", service.base_url().c_str());
  {
    // This first start just creates the key and the store. Its output is swallowed, and the engine
    // is gone before the files are loosened.
    StderrCapture quiet;
    (void)bootstrap_engine(dir.path(), std::make_shared<NoEvents>(), false);
  }
  const fs::path key = dir.path() / "device.key";
  const fs::path store = dir.path() / "engine-store.json";
  // The key text is kept for comparison, because narrowing the permissions must not replace the
  // key and with it the computer's identity.
  const std::string key_text = read(key);
  ::chmod(key.c_str(), 0644);
  ::chmod(store.c_str(), 0640);
  StderrCapture err;
  auto boot = bootstrap_engine(dir.path(), std::make_shared<NoEvents>(), false);
  const std::string text = err.text();
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(store), 0600u);
  EXPECT_EQ(read(key), key_text) << "the same identity";
  EXPECT_NE(text.find("tovak-remote: the device key " + key.string() +
                      " was readable by other users; restricted it to its owner (0600)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tovak-remote: the engine store " + store.string() +
                      " was readable by other users; restricted it to its owner (0600)\n"),
            std::string::npos)
      << text;
  // Two files were loosened, so two lines are expected. The searches above do not depend on which
  // line comes first.
  EXPECT_EQ(lines(text), 2u) << text;
}

TEST(SecretFiles, ACorruptStoreIsRestrictedToo) {
  TempDir dir;
  EnvVar rdv("TR_RDV", "off");
  const fs::path store = dir.path() / "engine-store.json";
  // This is valid JSON but an array, and its mode lets others read it. The mode must be narrowed
  // whatever the content is, and the content must stay.
  write(store, "[]", 0644);
  StderrCapture err;
  (void)bootstrap_engine(dir.path(), std::make_shared<NoEvents>(), false);
  (void)err.text();
  EXPECT_EQ(mode_of(store), 0600u);
  EXPECT_EQ(read(store), "[]");
}

TEST(SecretFiles, AnUnusableKeyNeverReplacesAnEarlierBadOne) {
  TempDir dir;
  test::RdvTestService service;
  ASSERT_TRUE(service.start());
  EnvVar rdv("TR_RDV", service.base_url().c_str());
  const fs::path key = dir.path() / "device.key";
  // With .bad and .bad.1 already taken, the unusable key has to move on to .bad.2. Overwriting
  // either one would lose an older identity for good.
  write(dir.path() / "device.key.bad", "older identity\n", 0600);
  write(dir.path() / "device.key.bad.1", "even older\n", 0600);
  write(key, "not a key\n", 0600);
  StderrCapture err;
  (void)bootstrap_engine(dir.path(), std::make_shared<NoEvents>(), false);
  const std::string text = err.text();
  EXPECT_EQ(read(dir.path() / "device.key.bad"), "older identity\n");
  EXPECT_EQ(read(dir.path() / "device.key.bad.1"), "even older\n");
  EXPECT_EQ(read(dir.path() / "device.key.bad.2"), "not a key\n");
  // The unusable text was 10 bytes long, so a size of 65 shows that the file was written anew.
  EXPECT_EQ(read(key).size(), 65u) << "a new key was written";
  EXPECT_NE(text.find("kept it as " + (dir.path() / "device.key.bad.2").string()), std::string::npos) << text;
}

// An unset url stands for having no main window. With fail set, a navigation returns an error and
// is not recorded.
class FakeShell final : public ShellAccess {
 public:
  std::optional<std::string> url;
  bool fail = false;
  std::vector<std::string> navigations;
  std::optional<std::string> main_window_url() override { return url; }
  base::Result<void, std::string> navigate_main_window(const std::string& u) override {
    if (fail) return base::Err{std::string("navigation refused")};
    navigations.push_back(u);
    return base::ok_result;
  }
};

TEST(AppSetup, RunsItsStepsInOrderAndCallsEverySeam) {
  TempDir dir;
  EnvVar rdv("TR_RDV", "off");
  // A null value unsets the variable, so a TR_OPEN from the surrounding environment cannot cause a
  // navigation and upset the last check.
  EnvVar open("TR_OPEN", nullptr);
  EnvVar update("TR_UPDATE_SELFTEST", "");
  EnvVar collab("TR_COLLAB_SELFTEST", "overlay");
  EnvVar source("TR_SOURCE", "screen");
  std::vector<std::string> calls;
  SetupSeams seams;
  seams.register_engine = [&](const EngineBootstrap& b) { calls.push_back(b.video_engine ? "engine" : "none"); };
  seams.register_shared_states = [&] { calls.push_back("states"); };
  seams.start_deep_links = [&] { calls.push_back("deep links"); };
  seams.build_tray = [&]() -> base::Result<void, std::string> {
    calls.push_back("tray");
    return base::ok_result;
  };
  seams.install_crash_hook = [&] { calls.push_back("crash"); };
  seams.start_update_selftest = [&] { calls.push_back("update"); };
  // This seam fails on purpose. The set-up prints the reason as one line and carries on, as the
  // recording and file steps after it show.
  seams.collab_selftest = [&](const std::string& v) -> base::Result<void, std::string> {
    calls.push_back("collab " + v);
    return base::Err{std::string("no screen")};
  };
  seams.open_recording_storage = [&](const fs::path&) { calls.push_back("recording"); };
  seams.setup_file_service = [&](const fs::path&) { calls.push_back("files"); };
  FakeShell shell;
  SetupOptions options;
  options.data_dir = dir.path() / "data";
  options.events = std::make_shared<NoEvents>();
  StderrCapture err;
  auto setup = app_setup(shell, options, seams);
  EXPECT_EQ(err.text(), "TR_COLLAB_SELFTEST error=no screen\n");
  ASSERT_TRUE(setup) << setup.error();
  // The seams are recorded as they run, which gives nine entries. The step list below has twelve,
  // because the data folder, the event sink and the source choice come first and have no seam.
  EXPECT_EQ(calls, (std::vector<std::string>{"engine", "states", "deep links", "tray", "crash", "update",
                                             "collab overlay", "recording", "files"}));
  EXPECT_EQ(setup->steps,
            (std::vector<std::string>{"data folder", "event sink", "source screen", "engine", "shared states",
                                      "deep links", "tray", "crash hook", "update selftest", "collab selftest",
                                      "recording storage", "file service"}));
  EXPECT_EQ(mode_of(dir.path() / "data"), 0700u);
  EXPECT_TRUE(shell.navigations.empty());
}

TEST(AppSetup, OnlyTheDataFolderTheOpenScreenAndTheTrayEndStartUp) {
  EnvVar rdv("TR_RDV", "off");
  {
    TempDir dir;
    // A regular file sits where a parent folder would have to be, so creating "file/data" fails
    // whatever rights the test runs with.
    write(dir.path() / "file", "x", 0600);
    FakeShell shell;
    SetupOptions options;
    options.data_dir = dir.path() / "file" / "data";
    EXPECT_FALSE(app_setup(shell, options, {})) << "data folder";
  }
  {
    TempDir dir;
    EnvVar open("TR_OPEN", "files");
    FakeShell shell;
    // The window needs an address here. Without one there is nothing to move, and the refusal
    // would never be reached.
    shell.url = "http://127.0.0.1:5/index.html?window=main";
    shell.fail = true;
    SetupOptions options;
    options.data_dir = dir.path();
    auto r = app_setup(shell, options, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "navigation refused");
  }
  {
    TempDir dir;
    FakeShell shell;
    SetupSeams seams;
    // Unlike the failed collab self-test above, a failed tray ends the set-up, and its text is
    // passed on unchanged.
    seams.build_tray = []() -> base::Result<void, std::string> { return base::Err{std::string("no tray icon")}; };
    SetupOptions options;
    options.data_dir = dir.path();
    auto r = app_setup(shell, options, seams);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no tray icon");
  }
}

TEST(AppSetup, OpenMovesTheMainWindowToTheNamedScreen) {
  TempDir dir;
  EnvVar rdv("TR_RDV", "off");
  EnvVar open("TR_OPEN", "files");
  FakeShell shell;
  shell.url = "http://127.0.0.1:5/index.html?window=main";
  SetupOptions options;
  options.data_dir = dir.path();
  // The seams are left empty here, so the set-up has to skip those that are not set instead of
  // calling them.
  ASSERT_TRUE(app_setup(shell, options, {}));
  // The new query takes the place of the old one: window=main is gone and screen=files stands
  // alone.
  EXPECT_EQ(shell.navigations, std::vector<std::string>{"http://127.0.0.1:5/index.html?screen=files"});

  FakeShell headless;
  ASSERT_TRUE(app_setup(headless, options, {})) << "no main window: nothing to move";
}

TEST(AppSetup, ScreenQueryEncoding) {
  struct Case {
    const char* url;
    const char* value;
    const char* expected;
  };
  // An old query is dropped and a fragment stays at the end. In the value, a space becomes %20 and
  // the accented letter its two UTF-8 bytes, %C3%A9, while & and = pass through unchanged.
  const Case cases[] = {
      {"http://h:1/index.html", "files", "http://h:1/index.html?screen=files"},
      {"http://h:1/index.html?window=main", "files", "http://h:1/index.html?screen=files"},
      {"http://h:1/index.html?a=b#frag", "x", "http://h:1/index.html?screen=x#frag"},
      {"http://h:1/p", "two words", "http://h:1/p?screen=two%20words"},
      {"http://h:1/p", "a\"<b>#'", "http://h:1/p?screen=a%22%3Cb%3E%23%27"},
      {"http://h:1/p", "caf\xc3\xa9&x=1", "http://h:1/p?screen=caf%C3%A9&x=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_screen_query(c.url, c.value), c.expected) << c.value;
}

TEST(AppSetup, PictureSourceIsTheScreenOnlyForExactlyScreen) {
  struct Case {
    const char* value;
    bool screen;
  };
  // The match is exact: a capital letter or a space at the end is enough to give the pattern
  // instead of the screen.
  const Case cases[] = {{"screen", true}, {"Screen", false}, {"screen ", false},
                        {"", false},      {nullptr, false},  {"\xff", false}};
  for (const auto& c : cases) {
    EnvVar source("TR_SOURCE", c.value);
    EXPECT_EQ(screen_source_from_env(), c.screen) << (c.value ? c.value : "(unset)");
  }
}

// A screen that cannot be captured says how to show the pattern instead, and
// the advice works as written: each TR_SOURCE it names gives the pattern,
// and it names no command-line option (the program chooses its picture
// source by TR_SOURCE alone).
TEST(AppSetup, TheAdviceOfAScreenThatCannotBeCapturedWorks) {
  // Without DISPLAY there is no X server to reach, so opening the screen fails on a desktop
  // machine just as on a build server.
  EnvVar display("DISPLAY", nullptr);
  auto opened = capture::open_capture_source(capture::CaptureKind::Screen);
  ASSERT_FALSE(opened);
  const std::string advice = opened.error();
  const std::regex source(R"(TR_SOURCE=(\w+))");
  std::vector<std::string> named;
  // The iterator refers to the text and the regex without copying them, so both are named
  // variables that outlive the loop.
  for (auto it = std::sregex_iterator(advice.begin(), advice.end(), source); it != std::sregex_iterator(); ++it)
    named.push_back((*it)[1].str());
  // Without this check an advice that names no value would pass, because the loop below would have
  // nothing to test.
  ASSERT_FALSE(named.empty()) << "the advice names no way to the pattern: " << advice;
  for (const auto& value : named) {
    EnvVar set("TR_SOURCE", value.c_str());
    EXPECT_FALSE(screen_source_from_env()) << "TR_SOURCE=" << value << " still asks for the screen";
  }
  // Looks for two dashes followed by a word character, at the start or after a space or bracket. A
  // dash pair inside a word does not count as an option.
  EXPECT_FALSE(std::regex_search(advice, std::regex(R"((^|\s|\()--\w)")))
      << "an option the program does not take: " << advice;
}

TEST(XdgFolders, FollowTheBaseVariablesAndAreOwnerOnly) {
  TempDir dir;
  const std::string home = (dir.path() / "home").string();
  const std::string data = (dir.path() / "xdg-data").string();
  // HOME points into the temporary folder, so the fallback paths never lead to the user's real
  // folders.
  EnvVar h("HOME", home.c_str());
  {
    EnvVar d("XDG_DATA_HOME", data.c_str());
    EnvVar c("XDG_CONFIG_HOME", "relative/config");
    EnvVar r("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(*app_folder_path(FolderKind::Data), fs::path(data) / "tovak-remote");
    EXPECT_EQ(*app_folder_path(FolderKind::Config), fs::path(home) / ".config" / "tovak-remote")
        << "a relative path counts as unset";
    // The runtime folder has no fallback under HOME: with its variable unset, asking for the path
    // is an error.
    EXPECT_FALSE(app_folder_path(FolderKind::Runtime));
    // Neither xdg-data nor the folder inside it exists yet, so this one call has to create both
    // levels with mode 0700.
    auto made = app_folder(FolderKind::Data);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(mode_of(*made), 0700u);
    EXPECT_EQ(mode_of(data), 0700u) << "missing parents are made owner-only too";
  }
  {
    EnvVar d("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(*app_folder_path(FolderKind::Data), fs::path(home) / ".local" / "share" / "tovak-remote");
    // The folder is made beforehand and opened to 0755, which shows that the mode is corrected on
    // a folder that already exists, not just set on creation.
    fs::create_directories(fs::path(home) / ".local" / "share" / "tovak-remote");
    ::chmod((fs::path(home) / ".local" / "share" / "tovak-remote").c_str(), 0755);
    ASSERT_TRUE(app_folder(FolderKind::Data));
    EXPECT_EQ(mode_of(fs::path(home) / ".local" / "share" / "tovak-remote"), 0700u) << "an existing folder is narrowed";
  }
}

TEST(WindowStateFile, RoundTripsAndRefusesDamagedFiles) {
  WindowStates states;
  // Between them the two records give each flag both values, and one position is negative, so a
  // dropped flag or a lost sign would break the comparison.
  states["main"] = WindowState{1200, 800, 10, -20, true, true, false, false};
  states["viewer-a-0"] = WindowState{640, 480, 0, 0, false, false, true, true};
  const std::string text = encode_window_states(states);
  auto back = decode_window_states(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, states);

  // The list goes from a wrong outer type to a wrong record type, missing fields and text that is
  // no JSON. The last two records are complete and stand out by their width, 0 and 1e9.
  for (
      const char* bad :
      {"[]", "{\"main\":1}", "{\"main\":{\"width\":1}}", "not json",
       R"({"main":{"width":0,"height":1,"x":0,"y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
       R"({"main":{"width":1e9,"height":1,"x":0,"y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})"})
    EXPECT_FALSE(decode_window_states(bad)) << bad;

  TempDir dir;
  const fs::path file = dir.path() / ".window-state.json";
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(load_window_states(file), states);
  write(file, "{", 0600);
  StderrCapture err;
  // A damaged file costs the saved positions but not the start: loading gives an empty map and
  // leaves a note on standard error.
  EXPECT_TRUE(load_window_states(file).empty());
  EXPECT_NE(err.text().find("window state not restored"), std::string::npos);
  // The limits are minimums applied to each side separately: a width of 100 is raised to 720,
  // while a height of 900 is already above 520 and stays.
  EXPECT_EQ(clamp_window_state(WindowState{100, 900}, 720, 520).width, 720);
  EXPECT_EQ(clamp_window_state(WindowState{100, 900}, 720, 520).height, 900);
}

}  // namespace
}  // namespace tr::app
