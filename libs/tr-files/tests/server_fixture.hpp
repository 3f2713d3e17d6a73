#pragma once
// A real file server on temporary folders, served over loopback TCP, and a
// minimal client that does one exchange at a time.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "tr/base/blake3.hpp"
#include "tr/base/hex.hpp"
#include "tr/files/file_listener.hpp"
#include "tr/files/frame.hpp"

namespace tr::files::testing {

namespace fs = std::filesystem;

inline std::string make_temp_dir(const std::string& parent = "/tmp") {
  std::string tmpl = parent + "/tr-files-test-XXXXXX";
  char* d = mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return fs::canonical(d).string();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Read in blocks rather than a character at a time (tests compare files of
// several MiB); /proc files, which tell no size, included.
inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream out;
  if (f) out << f.rdbuf();
  return out.str();
}

inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Rewrites a file's first byte in place and puts its time back, as `touch -d`
// after an edit, or a restore that keeps the file, leaves it: same size, same
// time, same inode; only the change time tells. Waits first until the file
// system's clock has passed the file's last change, so that it does move.
inline void rewrite_keeping_size_and_time(const fs::path& p) {
  struct stat before {};
  ASSERT_EQ(stat(p.c_str(), &before), 0) << p;
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > before.st_ctim.tv_sec ||
        (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec > before.st_ctim.tv_nsec))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string bytes = read_file(p);
  ASSERT_FALSE(bytes.empty());
  bytes[0] = static_cast<char>(bytes[0] ^ 0x20);
  int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), 1, 0), 1);
  close(fd);
  struct timespec ts[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  struct stat after {};
  ASSERT_EQ(stat(p.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Whether a partial file or chunk log is left anywhere under a folder.
inline bool has_partial(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().string().find(".trpart") != std::string::npos) return true;
  return false;
}

// Hash of every path, type and content under a folder (links not followed).
inline std::string tree_digest(const fs::path& dir) {
  tr::base::Blake3 h;
  std::vector<fs::path> all;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    all.push_back(it->path());
  std::sort(all.begin(), all.end());
  for (const auto& p : all) {
    std::string line = p.string() + "|" + std::to_string(static_cast<int>(fs::symlink_status(p).type())) + "|";
    if (fs::is_regular_file(fs::symlink_status(p))) line += read_file(p);
    h.update(tr::base::as_bytes(line));
  }
  return tr::base::to_hex(h.finalize());
}

class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    stream_ = std::make_unique<FdStream>(fd_);
  }
  // Over a descriptor already connected to a server, which it then owns.
  explicit Client(int fd) : fd_(fd), connected_(true), stream_(std::make_unique<FdStream>(fd)) {}
  bool connected() const { return connected_; }
  // A reply that takes longer fails the exchange instead of holding the test.
  void set_read_timeout(std::chrono::milliseconds t) { stream_->set_read_timeout(t); }
  tr::base::Result<Msg, FileIoError> exchange(const Msg& m, tr::base::ByteView payload = {}) {
    if (auto w = write_frame(*stream_, m, payload); !w) return tr::base::Err{w.error()};
    return read_frame(*stream_, reply_payload);
  }
  Msg must(const Msg& m, tr::base::ByteView payload = {}) {
    auto r = exchange(m, payload);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    return r.ok() ? *r : Msg{Error{ErrorCode::Io, "exchange failed"}};
  }
  // Sends raw bytes and reads one reply frame.
  tr::base::Result<Msg, FileIoError> exchange_raw(const std::string& bytes) {
    if (auto w = stream_->write_all(tr::base::as_bytes(bytes)); !w) return tr::base::Err{w.error()};
    return read_frame(*stream_, reply_payload);
  }
  bool hello(const std::string& token) {
    auto r = exchange(Hello{1, token});
    return r.ok() && std::holds_alternative<HelloOk>(*r);
  }
  tr::base::Bytes reply_payload;

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::unique_ptr<FdStream> stream_;
};

inline std::string frame_bytes_for_test(std::string_view json) {
  std::uint8_t h[8];
  tr::base::store_be(h, static_cast<std::uint32_t>(json.size()));
  tr::base::store_be(h + 4, std::uint32_t{0});
  return std::string(reinterpret_cast<char*>(h), 8) + std::string(json);
}

inline std::string err_text(const Msg& m) {
  if (auto* e = std::get_if<Error>(&m)) return std::string(wire_name(e->code)) + ": " + e->message;
  return "not an error: " + msg_debug_fmt(m);
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = make_temp_dir();
    root_ = base_ + "/share";
    outside_ = base_ + "/outside";
    fs::create_directories(root_);
    write_file(outside_ + "/secret.txt", "do not touch");
    write_file(outside_ + "/sub/deeper.txt", "nor this");
  }
  void TearDown() override {
    listener_.reset();
    for (auto& [side, thread] : admitted_) {
      ::shutdown(side, SHUT_RDWR);
      thread.join();
      ::close(side);
    }
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  void start(Perms perms = {true, true, true}, SymlinkPolicy policy = SymlinkPolicy::Deny, bool writable = true,
             ListenerOptions opts = {}) {
    listener_.reset();
    server_ = probe_case_sensitivity({{{"r1", "Share", root_, writable}}, token_, perms, policy});
    server_->walk_limits = walk_limits_;
    server_->upload_limits = upload_limits_;
    auto l = FileListener::start(server_, opts);
    ASSERT_TRUE(l.ok());
    listener_ = std::move(*l);
  }
  std::unique_ptr<Client> connect() {
    auto c = std::make_unique<Client>(listener_->port());
    EXPECT_TRUE(c->connected());
    EXPECT_TRUE(c->hello(token_));
    return c;
  }

  // A connection as a session peer's is served: by serve_files_conn_admitted,
  // whose check lets in the share codes in `share_codes_` instead of the
  // server's token, each as the device it was given to. It says hello with
  // `code`.
  std::unique_ptr<Client> connect_admitted(const std::string& code) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // The server's side is shut down through a duplicate at the end, so the
    // serving thread ends even when the test still holds its client.
    const int side = ::fcntl(sv[0], F_DUPFD_CLOEXEC, 3);
    std::thread serving([server = server_, codes = share_codes_, fd = sv[0]] {
      (void)serve_files_conn_admitted(server, std::make_unique<FdStream>(fd),
                                      [&codes](const std::string& token) -> std::optional<UploadHolder> {
                                        auto it = codes.find(token);
                                        if (it == codes.end()) return std::nullopt;
                                        return device_holder(it->second);
                                      });
    });
    admitted_.emplace_back(side, std::move(serving));
    auto c = std::make_unique<Client>(sv[1]);
    EXPECT_TRUE(c->hello(code)) << code;
    return c;
  }

  std::string token_ = std::string(64, 'c');
  // Share code -> the device it was given to.
  std::map<std::string, std::string> share_codes_ = {
      {"share-code-alpha", "device-a"}, {"share-code-alpha-2", "device-a"}, {"share-code-beta", "device-b"}};
  // Given to the next start().
  WalkLimits walk_limits_;
  UploadLimits upload_limits_;
  std::string base_, root_, outside_;
  std::shared_ptr<FileServer> server_;
  std::unique_ptr<FileListener> listener_;
  std::vector<std::pair<int, std::thread>> admitted_;  // server side's duplicate, serving thread
};

// Uploads `data` to `path` in chunks of `chunk` bytes; returns the commit reply.
inline Msg upload(Client& c, const std::string& path, const std::string& data, std::uint32_t chunk = 65536,
                  ConflictPolicy conflict = ConflictPolicy::Overwrite, std::int64_t mtime = 1'700'000'000'000) {
  Msg ready = c.must(PutBegin{PutSpec{"r1", path, data.size(), mtime, chunk, conflict, false}});
  auto* r = std::get_if<PutReady>(&ready);
  if (!r) return ready;
  if (r->skipped) return ready;
  std::vector<std::string> hashes;
  for (std::size_t off = 0, i = 0; off < data.size(); off += chunk, ++i) {
    auto piece = tr::base::as_bytes(data).subspan(off, std::min<std::size_t>(chunk, data.size() - off));
    hashes.push_back(tr::base::blake3_hex(piece));
    Msg ack = c.must(PutChunk{r->upload_id, static_cast<std::uint32_t>(i), hashes.back()}, piece);
    if (!std::holds_alternative<ChunkAck>(ack)) return ack;
  }
  return c.must(PutCommit{r->upload_id, VerifyMode::Full, hashes});
}

}  // namespace tr::files::testing
