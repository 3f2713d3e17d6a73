/*
 * Keeps secrets by service and account, either in the desktop's Secret Service through libsecret
 * or in a JSON file of the form service, then account, then text. pick_credential_store tries the
 * Secret Service with a real lookup, store and removal, and falls back to the file if the lookup
 * or the store fails. ChosenCredentialStore runs that choice on its own thread, and its get, set
 * and remove block until the choice is made, then pass the call on. A stop request cuts the choice
 * short, leaving no store.
 */
#include "tr/host_service/linux_credential_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <libsecret/secret.h>

#include "tr/base/file.hpp"
#include "tr/base/file_lock.hpp"
#include "tr/base/json.hpp"
#include "tr/base/log.hpp"
#include "tr/base/thread.hpp"
#include "tr/host_service/paths.hpp"

namespace tr::host_service {
namespace {

using base::Err;
using base::Result;

// ---- Secret Service (libsecret) ----

const SecretSchema* schema() {
  // An item is found by its service and account together, so calls through this schema must give
  // both. The entry with a null name ends the attribute list.
  static const SecretSchema s = {"com.fernloft.tovak-remote.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Owns a GError and frees it.
struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() {
    if (e != nullptr) g_error_free(e);
  }
};

// No bus, nobody owning the Secret Service name, or no default collection:
// there is no store to work with. Everything else is a failure of the store.
bool means_unavailable(const GError* e) {
  // The domain is compared before the code because GLib error codes are only unique within their
  // domain.
  if (e->domain == G_IO_ERROR) return true;  // the session bus cannot be reached
  // No session bus, and GLib could not start one (dbus-launch missing).
  if (e->domain == G_SPAWN_ERROR) return true;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID: return true;
      default: return false;
    }
  }
  // libsecret reports a missing object, such as a default collection that does not exist, with
  // this code; its other errors count as failures of a store that is there.
  return e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT;
}

// A GCancellable that is cancelled as soon as `stop` is asked, for one call.
class CallCancel {
 public:
  // If stop was already requested, the callback runs right here, so the call that follows starts
  // out cancelled.
  explicit CallCancel(const std::stop_token& stop) : cancellable_(g_cancellable_new()) {
    on_stop_.emplace(stop, [c = cancellable_] { g_cancellable_cancel(c); });
  }
  ~CallCancel() {
    // The callback uses cancellable_, so it has to be gone before the reference is given up.
    // Resetting also waits for a callback that is running on another thread.
    on_stop_.reset();  // no cancel can come once this returns
    g_object_unref(cancellable_);
  }
  CallCancel(const CallCancel&) = delete;
  CallCancel& operator=(const CallCancel&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Copies the message, so the result stays valid after GErrorHolder frees the error.
CredentialError from_gerror(const GError* e) {
  std::string text = e->message != nullptr ? e->message : "unknown Secret Service error";
  return means_unavailable(e) ? CredentialError::unavailable(std::move(text))
                              : CredentialError::failed(std::move(text));
}

// ---- file fallback ----

std::mutex g_file_mutex;

// Writers in other processes take turns on "<file>.lock"; one that keeps it
// (a stopped process) is waited for a bounded time, and the write fails.
constexpr std::chrono::milliseconds kCredentialLockWait{5000};

// Checks the whole shape before returning: an object of objects whose values are all strings. The
// callers rely on this when they index and read values without checking types again. One malformed
// entry makes the whole file an error, which also keeps update from writing over it.
Result<base::Json, CredentialError> load(const std::filesystem::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes) {
    // A file that does not exist yet is an empty store; any other read error is reported.
    if (bytes.error().err == ENOENT) return base::Json::object();
    return Err{CredentialError::failed(bytes.error().text)};
  }
  auto parsed = base::parse_json(*bytes);
  const std::string bad = "credential file " + path.string() + " is damaged: ";
  if (!parsed) return Err{CredentialError::failed(bad + parsed.error().text)};
  if (!parsed->is_object()) return Err{CredentialError::failed(bad + "not an object")};
  for (const auto& [service, accounts] : parsed->items()) {
    if (!accounts.is_object()) return Err{CredentialError::failed(bad + "service " + service + " is not an object")};
    for (const auto& [account, secret] : accounts.items())
      if (!secret.is_string()) return Err{CredentialError::failed(bad + "secret of " + account + " is not text")};
  }
  return std::move(*parsed);
}

}  // namespace

// Gives three outcomes: an error, an empty optional when the account has no secret, or the text.
// The lookup returns null for both of the first two, so the error is looked at before the pointer.
Result<std::optional<std::string>, CredentialError> SecretServiceStore::get(std::string_view account) {
  const std::string acct(account);
  GErrorHolder err;
  CallCancel cancel(stop_);
  gchar* secret = secret_password_lookup_sync(schema(), cancel.get(), &err.e, "service", service_.c_str(), "account",
                                              acct.c_str(), nullptr);
  if (err.e != nullptr) return Err{from_gerror(err.e)};
  if (secret == nullptr) return std::optional<std::string>{};
  // Copied before the buffer from libsecret is freed; the validity check also reads that buffer,
  // so it too comes before the free.
  std::string out(secret);
  const bool text = g_utf8_validate(secret, -1, nullptr);
  secret_password_free(secret);
  if (!text) return Err{CredentialError::failed("the stored value is not valid UTF-8 text")};
  return std::optional<std::string>{std::move(out)};
}

Result<void, CredentialError> SecretServiceStore::set(std::string_view account, std::string_view secret) {
  const std::string acct(account);
  const std::string value(secret);
  // The value is handed over as a C string, which would end at the first NUL and silently store a
  // shortened secret.
  if (value.find('\0') != std::string::npos)
    return Err{CredentialError::failed("a secret cannot hold a NUL character")};
  const std::string label = "Tovak Remote: " + acct;
  GErrorHolder err;
  CallCancel cancel(stop_);
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), cancel.get(),
                                 &err.e, "service", service_.c_str(), "account", acct.c_str(), nullptr);
  if (err.e != nullptr) return Err{from_gerror(err.e)};
  if (!stored) return Err{CredentialError::failed("the Secret Service did not store the item")};
  return base::ok_result;
}

Result<void, CredentialError> SecretServiceStore::remove(std::string_view account) {
  const std::string acct(account);
  GErrorHolder err;
  CallCancel cancel(stop_);
  // FALSE without an error means there was nothing to remove.
  (void)secret_password_clear_sync(schema(), cancel.get(), &err.e, "service", service_.c_str(), "account", acct.c_str(),
                                   nullptr);
  if (err.e != nullptr) return Err{from_gerror(err.e)};
  return base::ok_result;
}

// Takes only the mutex of this process, not the lock file that writers hold. A missing service and
// a missing account both give an empty optional, not an error.
Result<std::optional<std::string>, CredentialError> FileCredentialStore::get(std::string_view account) {
  std::lock_guard lock(g_file_mutex);
  auto j = load(path_);
  if (!j) return Err{j.error()};
  auto s = j->find(service_);
  if (s == j->end()) return std::optional<std::string>{};
  auto a = s->find(std::string(account));
  if (a == s->end()) return std::optional<std::string>{};
  return std::optional<std::string>{a->get<std::string>()};
}

Result<void, CredentialError> FileCredentialStore::set(std::string_view account, std::string_view secret) {
  return update(account, secret);
}

Result<void, CredentialError> FileCredentialStore::remove(std::string_view account) {
  return update(account, std::nullopt);
}

// Does both set and remove as one read, change and write of the whole file; a null secret means
// remove. The mutex orders threads of this process and the lock file orders processes. Both are
// held from before the load until after the write, since otherwise two writers could load the same
// content and the later one would drop the other's change.
Result<void, CredentialError> FileCredentialStore::update(std::string_view account,
                                                          const std::optional<std::string_view>& secret) {
  std::lock_guard lock(g_file_mutex);
  const auto dir = path_.parent_path();
  // parent_path() is empty for a bare file name, which needs no folder made.
  if (!dir.empty() && !std::filesystem::exists(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Err{CredentialError::failed("cannot create " + dir.string() + ": " + ec.message())};
    // Only the owner may look into the folder that holds secrets.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  const std::filesystem::path lock_path = path_.string() + ".lock";
  const base::FileLock file_lock(lock_path, base::FileLock::Open::CreateIfMissing, kCredentialLockWait);
  // Running out of the wait is reported as busy, apart from a lock that could not be taken for
  // another reason.
  if (file_lock.error() == EWOULDBLOCK) return Err{CredentialError::busy()};
  if (!file_lock.held())
    return Err{CredentialError::failed("cannot lock " + lock_path.string() + ": " + std::strerror(file_lock.error()))};
  // Loaded only once the lock is held, so it includes what the previous writer saved.
  auto j = load(path_);
  if (!j) return Err{j.error()};
  const std::string acct(account);
  if (secret) {
    // Indexing a missing service creates a null value, which is turned into an object here. load
    // has already rejected a service that is present but not an object, so no accounts are lost.
    if (!(*j)[service_].is_object()) (*j)[service_] = base::Json::object();
    (*j)[service_][acct] = std::string(*secret);
  } else {
    auto s = j->find(service_);
    // Removing what is not there succeeds without writing the file.
    if (s == j->end() || !s->contains(acct)) return base::ok_result;
    s->erase(acct);
  }
  // Bytes that are not UTF-8 are written as the replacement character, because dump would
  // otherwise throw. Mode 0600 lets only the owner read and write.
  auto w = base::write_file_atomic(path_, j->dump(2, ' ', false, base::Json::error_handler_t::replace), 0600);
  if (!w) return Err{CredentialError::failed(w.error().text)};
  return base::ok_result;
}

namespace {
// The control character at the front keeps this name apart from ordinary account names.
constexpr const char* kProbeAccount = "\x01probe";
}  // namespace

// Returns nullopt only when `stop` was requested. A failed lookup or store otherwise leads to the
// file, with the reason kept in the note.
std::optional<OpenedCredentialStore> pick_credential_store(std::string service, std::stop_token stop) {
  SecretServiceStore probe_store(service, stop);
  // A lookup of an account nobody uses tells whether a Secret Service answers.
  // Then a store and a removal: a Secret Service that answers lookups may
  // still have no collection to store into ("login" missing), and a store
  // that cannot keep a key is no better than none.
  std::string why;
  auto probe = probe_store.get(kProbeAccount);
  if (!probe) {
    why = probe.error().text;
  } else if (auto stored = probe_store.set(kProbeAccount, "probe"); !stored) {
    why = stored.error().text;
  } else {
    (void)probe_store.remove(kProbeAccount);
    // Checked even after a successful store. The object returned is a new one that is not given
    // `stop`, which served only the probing.
    if (stop.stop_requested()) return std::nullopt;
    return OpenedCredentialStore{
        std::make_shared<SecretServiceStore>(service), true, "secrets are kept by the Secret Service", {}};
  }
  // Cut short: nothing was learnt about the Secret Service.
  if (stop.stop_requested()) return std::nullopt;
  const auto path = app_data_dir() / kCredentialFileName;
  OpenedCredentialStore opened{
      std::make_shared<FileCredentialStore>(path, std::move(service)), false,
      "no usable Secret Service (" + why + "); secrets are kept in the owner-only file " + path.string(), path};
  // Only the fallback is written to the diagnostics here.
  base::diag(opened.note);
  return opened;
}

// The empty stop token can never be asked to stop, so the optional always holds a value.
OpenedCredentialStore open_credential_store(std::string service) {
  return *pick_credential_store(std::move(service), std::stop_token{});
}

// Starts the choice at once. Closing the process is passed on to stop_, which cancels a probe that
// is waiting for the Secret Service.
ChosenCredentialStore::ChosenCredentialStore(Pick pick) {
  on_close_.emplace(base::process_stop_token(), [this] { stop_.request_stop(); });
  auto body = [this, pick = std::move(pick)] {
    // The choice runs without the lock, so chosen() can answer "not yet" meanwhile. done_ is kept
    // apart from chosen_ because a choice that was cut short is finished but empty.
    auto chosen = pick(stop_.get_token());
    {
      std::lock_guard lock(mutex_);
      chosen_ = std::move(chosen);
      done_ = true;
    }
    chosen_cv_.notify_all();
  };
  auto thread = base::spawn_named("tr-cred-choose", body);
  if (thread) {
    thread_ = std::move(*thread);
  } else {
    base::diag("choosing where secrets are kept on this thread: " + thread.error());
    // If no thread can be had, the constructor itself makes the choice and returns only when it is
    // done.
    body();
  }
}

// The thread uses this object's members, so it is stopped and joined before they go. Asking it to
// stop first keeps the join from waiting for a full probe.
ChosenCredentialStore::~ChosenCredentialStore() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  on_close_.reset();
}

std::optional<OpenedCredentialStore> ChosenCredentialStore::chosen() const {
  std::lock_guard lock(mutex_);
  return chosen_;
}

// Returns when the choice is finished or `stop` is requested, whichever is first; in the second
// case the result may still be empty.
std::optional<OpenedCredentialStore> ChosenCredentialStore::wait_chosen(std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  chosen_cv_.wait(lock, stop, [this] { return done_; });
  return chosen_;
}

// An empty choice becomes an "unavailable" error, so callers of get, set and remove never meet a
// null store.
Result<std::shared_ptr<CredentialStore>, CredentialError> ChosenCredentialStore::store() const {
  auto chosen = wait_chosen();
  if (!chosen || !chosen->store)
    return Err{CredentialError::unavailable("Tovak Remote is closing before it knew where secrets are kept")};
  return chosen->store;
}

Result<std::optional<std::string>, CredentialError> ChosenCredentialStore::get(std::string_view account) {
  auto s = store();
  if (!s) return Err{s.error()};
  return (*s)->get(account);
}

Result<void, CredentialError> ChosenCredentialStore::set(std::string_view account, std::string_view secret) {
  auto s = store();
  if (!s) return Err{s.error()};
  return (*s)->set(account, secret);
}

Result<void, CredentialError> ChosenCredentialStore::remove(std::string_view account) {
  auto s = store();
  if (!s) return Err{s.error()};
  return (*s)->remove(account);
}

std::shared_ptr<ChosenCredentialStore> choose_credential_store(std::string service) {
  return std::make_shared<ChosenCredentialStore>(
      [service = std::move(service)](std::stop_token stop) { return pick_credential_store(service, std::move(stop)); });
}

}  // namespace tr::host_service
