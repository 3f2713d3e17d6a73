/*
 * Runs an HTTPS server on a loopback port from a background thread, and makes minisign keys and
 * signatures for tests. The test's setters and the server's handlers meet in one Impl, whose mutex
 * guards the feed, the files and the request records. start() must succeed before base_url() is
 * usable, while content can be set before or after it. Signing is separate: the server sends the
 * bytes it was given unchanged.
 */
#include "tr/test/update_test_service.hpp"

#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "tr/base/base64.hpp"
#include "tr/base/hash.hpp"
#include "tr/base/random.hpp"

namespace tr::test {

MinisignTestKey::MinisignTestKey() {
  base::init_sodium();
  crypto_sign_keypair(pk_.data(), sk_.data());
  base::random_bytes(key_id_);
}

// The raw key is 2 + 8 + 32 = 42 bytes, or 56 base64 characters. The whole two-line file is then
// encoded again, so a reader must decode twice.
std::string MinisignTestKey::pubkey_setting() const {
  base::Bytes raw = {'E', 'd'};
  raw.insert(raw.end(), key_id_.begin(), key_id_.end());
  raw.insert(raw.end(), pk_.begin(), pk_.end());
  const std::string file = "untrusted comment: minisign public key\n" + base::base64_encode(raw) + "\n";
  return base::base64_encode(base::as_bytes(file));
}

// Signs the 64-byte BLAKE2b digest of the file, not the file itself; "ED" marks that prehashed
// form, while the public key carries "Ed". The key id must match the one in pubkey_setting().
std::string MinisignTestKey::sign(std::string_view file, std::string_view trusted_comment) const {
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const std::uint8_t*>(file.data()), file.size(),
                     nullptr, 0);
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk_.data());
  base::Bytes line = {'E', 'D'};
  line.insert(line.end(), key_id_.begin(), key_id_.end());
  line.insert(line.end(), sig.begin(), sig.end());
  // The second signature covers the first one plus the trusted comment, so changing either breaks
  // it.
  base::Bytes global_msg(sig.begin(), sig.end());
  global_msg.insert(global_msg.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), sk_.data());
  return "untrusted comment: signature from minisign secret key\n" + base::base64_encode(line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base::base64_encode(global) + "\n";
}

std::string MinisignTestKey::sign_release(std::string_view file, std::string_view version,
                                          std::string_view platform) const {
  return sign(file, "timestamp:1767225600\tfile:tovak-remote\tversion:" + std::string(version) +
                        "\tplatform:" + std::string(platform));
}

struct UpdateTestService::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  int feed_status = 204;
  std::string feed_body;
  std::map<std::string, std::pair<int, std::string>> files;
  std::map<std::string, std::string> accept;
  std::map<std::string, int> counts;

  // Takes and releases the mutex itself, so a handler must call it before locking: the mutex is
  // not recursive. Requests that end in 404 are counted too.
  void note(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    accept[req.path] = req.get_header_value("Accept");
    ++counts[req.path];
  }
};

UpdateTestService::UpdateTestService() : impl_(std::make_unique<Impl>()) {}

UpdateTestService::~UpdateTestService() {
  // Stopping makes the listening call return, so the join can finish; the handlers' raw Impl
  // pointer stays valid until then.
  if (impl_->server) impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string UpdateTestService::ca_file() { return std::string(TR_UPDATE_TEST_CERTS) + "/ca.pem"; }

bool UpdateTestService::start() {
  const std::string dir = TR_UPDATE_TEST_CERTS;
  impl_->server = std::make_unique<httplib::SSLServer>((dir + "/server.pem").c_str(), (dir + "/server.key").c_str());
  if (!impl_->server->is_valid()) return false;
  Impl* s = impl_.get();
  s->server->Get("/updates/latest.json", [s](const httplib::Request& req, httplib::Response& res) {
    s->note(req);
    std::lock_guard lock(s->mutex);
    res.status = s->feed_status;
    // A 204 answer has no body, so any stored one is left out. This is also the reply until
    // set_feed() is called.
    if (s->feed_status != 204) res.set_content(s->feed_body, "application/json");
  });
  s->server->Get(R"(/files/(.+))", [s](const httplib::Request& req, httplib::Response& res) {
    s->note(req);
    std::lock_guard lock(s->mutex);
    // The captured part after "/files/" is the key: set_file("a.bin", ...) is served at
    // "/files/a.bin".
    auto it = s->files.find(req.matches[1]);
    if (it == s->files.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.first;
    res.set_content(it->second.second, "application/octet-stream");
  });
  // Binding before the thread starts means the system-chosen port is already known when start()
  // returns.
  s->port = s->server->bind_to_any_port("127.0.0.1");
  if (s->port <= 0) return false;
  s->thread = std::thread([s] { s->server->listen_after_bind(); });
  // Polls up to 5000 times, 1 ms apart, for the new thread to enter its accept loop.
  for (int i = 0; i < 5000 && !s->server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s->server->is_running();
}

std::string UpdateTestService::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

void UpdateTestService::set_feed(int status, std::string body) {
  // One lock covers both fields, so no request sees the new status with the old body.
  std::lock_guard lock(impl_->mutex);
  impl_->feed_status = status;
  impl_->feed_body = std::move(body);
}

void UpdateTestService::set_file(const std::string& name, std::string bytes, int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->files[name] = {status, std::move(bytes)};
}

// Empty both for a path never requested and for a request without the header; request_count()
// tells them apart.
std::string UpdateTestService::last_accept(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->accept.find(path);
  return it == impl_->accept.end() ? std::string() : it->second;
}

int UpdateTestService::request_count(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

}  // namespace tr::test
