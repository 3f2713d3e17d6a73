/*
 * Runs an HTTP server on a loopback port inside the test process and answers account, AI, support
 * and fleet calls there. The handlers in Impl first pass a request to enter, which logs it and may
 * answer with a reply the test queued; otherwise they check a signature or bearer token and build
 * the answer themselves or hand over to AccountStore, SupportDesk or FleetOrg. A remote shell goes
 * through a Pipe: open hands out a ticket, the first frame sent must carry it, and recv then polls
 * for bytes from a real shell or from the test's script. Server threads, pump threads and the test
 * share this state under one mutex, and a condition variable wakes waiting recv calls. Call start
 * before base_url, and stop before the state goes away, which the destructor also does.
 */
#include "tr/test/acct_test_service.hpp"

#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tr/base/base64.hpp"
#include "tr/base/hex.hpp"
#include "tr/base/json.hpp"
#include "tr/base/random.hpp"
#include "tr/rdv_client/client.hpp"
#include "tr/rdv_client/device_key.hpp"
#include "tr/test/account_store.hpp"
#include "tr/test/fleet_org.hpp"
#include "tr/test/page_calls.hpp"
#include "tr/test/support_desk.hpp"

namespace tr::test {
namespace {

using base::Json;

// Paths whose requests must carry a device signature; handle_account answers 401 without one.
const std::set<std::string> kSignedPaths = {"/v1/acct/recordings", "/v1/acct/recordings/delete",
                                            "/v1/acct/devices/bind"};

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The whole text must be a decimal number that fits 64 bits: "12" gives 12, while "", "-1", "12x"
// and an overflowing value give nullopt.
std::optional<std::uint64_t> parse_u64(const std::string& text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first non-digit, so the end pointer has to be compared as well
  // as the error code.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

const std::string kAcctPrefix = "/v1/acct/";

// The scheme is matched with exact case and one space: "Bearer abc" gives "abc", and a missing or
// different header gives an empty string.
std::string bearer_of(const httplib::Request& req) {
  const std::string value = req.get_header_value("authorization");
  return value.starts_with("Bearer ") ? value.substr(7) : std::string();
}

std::string error_body(const std::string& text) {
  Json j = Json::object();
  j["error"] = text;
  return base::dump_json(j);
}

struct Queued {
  int status;
  std::string body;
  std::string type;
};

// State of one remote shell connection. Frames in both directions have a 5-byte header, one kind
// byte and a big-endian 32-bit payload length, followed by the payload. It is held by shared_ptr,
// so a handler or the pump thread can keep using it after releasing the mutex.
struct Pipe {
  std::string id;
  std::string ticket;
  // Set once the first frame has proved the ticket; until then no shell is started and no input is
  // passed on.
  bool ticket_seen = false;
  bool closed = false;
  AcctTestService::DeviceSide side = AcctTestService::DeviceSide::Shell;
  base::Bytes upstream;                              // partial frame sent by the program
  std::vector<base::Bytes> frames;                   // whole frames sent by the program
  base::Bytes downstream;                            // bytes waiting for a recv (shell side)
  std::deque<base::Bytes> pieces;                    // script side
  std::optional<std::string> offline;                // the device answers the ticket with this error
  std::chrono::steady_clock::time_point offline_at;  // ... once a moment has passed
  // Stays -1 until start_shell succeeds, and returns to -1 when close_pipe has closed it.
  int master = -1;
  pid_t child = -1;
  // Must be joined before the Pipe is destroyed, since destroying a joinable std::thread
  // terminates the process; close_pipe does that.
  std::thread pump;
};

}  // namespace

// Names are stored in lower case by enter, so ask for "content-type", not "Content-Type". With
// repeated headers the first one is returned.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

struct AcctTestService::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  // Not recursive: enter, find_pipe, fleet_member, start_shell and close_pipe lock it themselves,
  // so call them without holding it. Release it before blocking on a terminal or joining a pump,
  // because the pump needs it to make progress.
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<RecordedRequest> log;
  // Replies by request path, each list used up front to back, one per request.
  std::map<std::string, std::deque<Queued>> queued;
  std::map<std::uint64_t, rdv_client::PublicKey> devices;
  // Reverse of devices, from the hex form of the public key to the id; handle_register writes both
  // under one lock so that they agree.
  std::map<std::string, std::uint64_t> by_key;
  std::string fleet_token = "tfm_fleet/member_1";
  DeviceSide side = DeviceSide::Shell;
  // Ticket for the next open only; handle_open empties it as it takes it.
  std::optional<std::string> next_ticket;
  // Longest time a recv waits for data before it answers with an empty object.
  std::chrono::milliseconds hold{500};
  std::map<std::string, std::shared_ptr<Pipe>> pipes;
  std::map<std::uint64_t, std::string> offline_devices;
  std::uint64_t ai_requests = 0;
  AccountStore accounts;
  SupportDesk desk;
  FleetOrg org;

  // Does not touch the mutex, so it may be called with or without it held.
  void reply(httplib::Response& res, int status, const std::string& body, const char* type = "application/json") {
    res.status = status;
    res.set_content(body, type);
  }

  // Records the request; answers a queued reply when one waits.
  bool enter(const httplib::Request& req, httplib::Response& res) {
    // Built before the lock is taken, so other threads wait only for the push and the queue
    // lookup.
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& [name, value] : req.headers) r.headers.emplace_back(lower(name), value);
    r.body = req.body;
    std::lock_guard lock(mutex);
    log.push_back(std::move(r));
    // The lookup uses the path without the query string, while the log keeps the full target. A
    // true result means the response is complete and the caller must return at once.
    auto it = queued.find(req.path);
    if (it == queued.end() || it->second.empty()) return false;
    Queued q = std::move(it->second.front());
    it->second.pop_front();
    res.status = q.status;
    if (!q.body.empty()) res.set_content(q.body, q.type);
    return true;
  }

  // The signer's device id when the three headers hold a good signature by `key`
  // (or by the registered key of the named device when `key` is empty).
  std::optional<std::uint64_t> verify(const httplib::Request& req, std::optional<rdv_client::PublicKey> key) {
    // All three headers must parse, and the signature must decode to exactly 64 bytes; this also
    // keeps the copy into the fixed-size array within bounds.
    auto device = parse_u64(req.get_header_value("x-tr-device"));
    auto ts = parse_u64(req.get_header_value("x-tr-ts"));
    auto sig_bytes = base::base64_decode(req.get_header_value("x-tr-sig"), tr::base::SpareBits::must_be_zero);
    if (!device || !ts || !sig_bytes || sig_bytes->size() != 64) return std::nullopt;
    rdv_client::Signature sig{};
    std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());
    if (!key) {
      std::lock_guard lock(mutex);
      auto it = devices.find(*device);
      if (it == devices.end()) return std::nullopt;
      key = it->second;
    }
    // The signature covers method, path, device id, timestamp and body, so a change to any of
    // these after signing makes the check fail.
    auto text = rdv_client::rdv_signed_text(req.method, req.path, *device, *ts, base::as_bytes(req.body));
    if (!rdv_client::verify_signature(*key, text, sig)) return std::nullopt;
    return *device;
  }

  void handle_register(const httplib::Request& req, httplib::Response& res) {
    if (enter(req, res)) return;
    auto body = base::parse_json(req.body);
    rdv_client::PublicKey key{};
    if (!body || !body->is_object() || !base::read_string(*body, "name") || !base::read_string(*body, "platform")) {
      reply(res, 400, error_body("register needs name, platform and pubkey"));
      return;
    }
    auto pubkey = base::read_string(*body, "pubkey");
    if (!pubkey || !base::from_hex_exact(*pubkey, key)) {
      reply(res, 400, error_body("register needs a 32-byte hex pubkey"));
      return;
    }
    // The key under test comes from the body itself, so a good signature proves that the caller
    // holds the matching private key. A new device has no id yet and must sign with device id 0.
    auto signer = verify(req, key);
    if (!signer || *signer != 0) {
      reply(res, 401, error_body("bad signature"));
      return;
    }
    std::lock_guard lock(mutex);
    const std::string hex = base::to_hex(key);
    bool created = false;
    // Registering a known key again changes nothing: the caller gets the earlier id back with
    // created set to false.
    if (by_key.count(hex) == 0) {
      std::uint64_t id = 0;
      // Gives a nine-digit id: a remainder of 0 becomes 100000000 and the largest, 899999999,
      // becomes 999999999. The draw repeats while the id is taken.
      do id = 100'000'000 + base::random_u64() % 900'000'000;
      while (devices.count(id) != 0);
      devices[id] = key;
      by_key[hex] = id;
      created = true;
    }
    Json out = Json::object();
    out["device_id"] = by_key[hex];
    out["created"] = created;
    reply(res, 200, base::dump_json(out));
  }

  // The page's AI client, signed by a device registered here.
  void handle_ai(const httplib::Request& req, httplib::Response& res) {
    if (enter(req, res)) return;
    if (!verify(req, std::nullopt)) {
      reply(res, 401, error_body("bad signature"));
      return;
    }
    auto body = base::parse_json(req.body);
    if (!body || !body->is_object()) {
      reply(res, 400, error_body("body must be a JSON object"));
      return;
    }
    std::uint64_t n = 0;
    {
      std::lock_guard lock(mutex);
      // Counts only requests that got past the signature and body checks; ones answered from the
      // queue are left out. The copy in n gives each request its own number even when several run
      // at once.
      n = ++ai_requests;
    }
    // The last path segment selects the kind of answer, so "/v1/ai/summary" passes "summary".
    const auto answer = stand_in_ai_answer(req.path.substr(req.path.rfind('/') + 1), *body, n);
    reply(res, answer.status, answer.body, answer.content_type.c_str());
  }

  void handle_account(const httplib::Request& req, httplib::Response& res) {
    if (enter(req, res)) return;
    Json out = Json::object();
    if (kSignedPaths.count(req.path) != 0) {
      auto signer = verify(req, std::nullopt);
      if (!signer) {
        reply(res, 401, error_body("bad signature"));
        return;
      }
      // When bind returns nothing, the request falls through to the plain answer below, which
      // names the signer's device id.
      if (req.path == "/v1/acct/devices/bind")
        if (auto bound = accounts.bind(bearer_of(req), *signer, req.body)) {
          reply(res, bound->status, base::dump_json(bound->body));
          return;
        }
      out["ok"] = true;
      // The route pattern guarantees the prefix, so substr cannot run past the end;
      // "/v1/acct/devices" leaves "devices".
      out["device_id"] = *signer;
    } else if (const std::string name = req.path.substr(kAcctPrefix.size()); AccountStore::serves(name)) {
      const DeskReply r = accounts.handle(req.method, name, bearer_of(req), req.body);
      reply(res, r.status, base::dump_json(r.body));
      return;
    } else {
      // Names the account store does not serve are echoed back, so a test can see what reached the
      // server.
      out["method"] = req.method;
      out["target"] = req.target;
    }
    reply(res, 200, base::dump_json(out));
  }

  void handle_support(const httplib::Request& req, httplib::Response& res) {
    if (enter(req, res)) return;
    const std::string bearer = bearer_of(req);
    std::string token;
    {
      std::lock_guard lock(mutex);
      // Copied under the lock because set_fleet_token may replace it from the test thread while
      // the desk is working.
      token = fleet_token;
    }
    const std::map<std::string, std::string> query(req.params.begin(), req.params.end());
    const DeskReply r =
        desk.handle(req.method, req.path.substr(std::string("/v1/support/").size()), query, bearer, token, req.body);
    reply(res, r.status, base::dump_json(r.body));
  }

  void handle_fleet(const httplib::Request& req, httplib::Response& res) {
    if (enter(req, res)) return;
    const std::string bearer = bearer_of(req);
    std::string token;
    {
      std::lock_guard lock(mutex);
      token = fleet_token;
    }
    std::map<std::string, std::string> query;
    // Assignment makes the later of two equal names win: "a=1&a=2" ends as 2.
    for (const auto& [name, value] : req.params) query[name] = value;
    const FleetReply r =
        org.handle(req.method, req.path.substr(std::string("/v1/fleet/").size()), query, bearer, token, req.body);
    reply(res, r.status, base::dump_json(r.body));
  }

  // Writes the 401 itself when the token does not match, so callers only need to return on false.
  bool fleet_member(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    if (req.get_header_value("authorization") == "Bearer " + fleet_token) return true;
    reply(res, 401, error_body("not a fleet member"));
    return false;
  }

  void handle_open(const httplib::Request& req, httplib::Response& res) {
    if (enter(req, res) || !fleet_member(req, res)) return;
    // No process is started here; the shell waits until take_frames has seen the ticket.
    auto pipe = std::make_shared<Pipe>();
    pipe->id = "pipe-" + base::to_hex(base::random_array<8>());
    std::lock_guard lock(mutex);
    pipe->ticket = next_ticket ? *std::exchange(next_ticket, std::nullopt) : base::to_hex(base::random_array<12>());
    // The side and the offline message are copied at open, so later calls to the setters affect
    // new pipes only.
    pipe->side = side;
    if (auto it = offline_devices.find(std::strtoull(std::string(req.matches[1]).c_str(), nullptr, 10));
        it != offline_devices.end())
      pipe->offline = it->second;
    pipes[pipe->id] = pipe;
    Json out = Json::object();
    out["pipe_id"] = pipe->id;
    out["ticket"] = pipe->ticket;
    reply(res, 200, base::dump_json(out));
  }

  // Returns null for an unknown id. Closed pipes stay in the map, so their frames and closed state
  // can still be read afterwards.
  std::shared_ptr<Pipe> find_pipe(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = pipes.find(id);
    return it == pipes.end() ? nullptr : it->second;
  }

  // Reads the shell's output until it ends, then reports its exit status.
  void pump(std::shared_ptr<Pipe> pipe, int master, pid_t child) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error both end the loop; on Linux the master side reports an error
      // once the terminal's other side is closed.
      if (n <= 0) break;
      // Kind 3 carries terminal bytes. The two-byte prompt "$ " becomes seven bytes: 3, then 0 0 0
      // 2, then the two characters.
      base::Bytes frame{3};
      base::ByteWriter w(frame);
      w.u32be(static_cast<std::uint32_t>(n));
      w.bytes(base::ByteView(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)));
      // Taken only after the read returned, and released before the next one, so an idle shell
      // does not block the other threads.
      std::lock_guard lock(mutex);
      pipe->downstream.insert(pipe->downstream.end(), frame.begin(), frame.end());
      cv.notify_all();
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // Follows the shell convention: exit status 2 is reported as 2, and death by SIGKILL, signal
    // 9, as 137.
    const std::int32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Kind 5 carries the exit status as four bytes. It is queued after the read loop, so it
    // follows all output the pump read.
    base::Bytes frame{5};
    base::ByteWriter w(frame);
    w.u32be(4);
    w.u32be(static_cast<std::uint32_t>(code));
    std::lock_guard lock(mutex);
    pipe->child = -1;  // reaped: never signal a pid that may be reused
    pipe->downstream.insert(pipe->downstream.end(), frame.begin(), frame.end());
    cv.notify_all();
  }

  // Call without the mutex held. If exec fails, the child exits with 127 and the pump reports that
  // like any other exit status.
  bool start_shell(const std::shared_ptr<Pipe>& pipe, std::uint16_t cols, std::uint16_t rows) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    // Everything the child needs is made before fork: it only calls exec.
    static char term[] = "TERM=dumb";
    static char ps1[] = "PS1=$ ";
    static char path[] = "PATH=/usr/bin:/bin";
    static char arg0[] = "sh";
    // The shell gets just these three variables and none of the test process's environment, so its
    // prompt and terminal type are the same on every machine.
    char* envp[] = {term, ps1, path, nullptr};
    char* argv[] = {arg0, nullptr};
    int master = -1;
    pid_t child = ::forkpty(&master, nullptr, nullptr, &ws);
    if (child < 0) return false;
    if (child == 0) {
      ::execve("/bin/sh", argv, envp);
      ::_exit(127);
    }
    {
      std::lock_guard lock(mutex);
      pipe->master = master;
      pipe->child = child;
    }
    // The pump gets the descriptor and pid by value and its own reference to the pipe, so it need
    // not read those fields under the lock.
    pipe->pump = std::thread([this, pipe, master, child] { pump(pipe, master, child); });
    return true;
  }

  // Handles the whole frames the program sent; false on a protocol violation.
  bool take_frames(const std::shared_ptr<Pipe>& pipe) {
    for (;;) {
      std::unique_lock lock(mutex);
      auto& up = pipe->upstream;
      // A frame may arrive in several sends. With an incomplete header or payload the bytes stay
      // in upstream, and the next send continues from there.
      if (up.size() < 5) return true;
      const std::uint32_t len = base::load_be<std::uint32_t>(up.data() + 1);
      // Checked as soon as the header is there, so an oversized length is refused without
      // collecting its payload; it also keeps 5 + len from overflowing.
      if (len > 65536) return false;
      if (up.size() < 5 + len) return true;
      base::Bytes frame(up.begin(), up.begin() + 5 + len);
      up.erase(up.begin(), up.begin() + 5 + len);
      // Recorded before the ticket check, so frames_sent also shows a first frame that was
      // refused.
      pipe->frames.push_back(frame);
      const std::uint8_t kind = frame[0];
      if (!pipe->ticket_seen) {
        // The first frame is kind 1 with two bytes of columns, two of rows, then the ticket from
        // byte 9 on. A generated ticket has 24 characters, so len is 28 and the frame 33 bytes.
        // The len test must come before the string is built, or the range could start past the
        // end.
        if (kind != 1 || len < 4 || std::string(frame.begin() + 9, frame.end()) != pipe->ticket) return false;
        pipe->ticket_seen = true;
        const auto cols = base::load_be<std::uint16_t>(frame.data() + 5);
        const auto rows = base::load_be<std::uint16_t>(frame.data() + 7);
        if (pipe->offline) {
          // Like a device that does not answer: the error comes a moment later.
          pipe->offline_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
          continue;
        }
        if (pipe->side == DeviceSide::Shell) {
          // start_shell locks the same mutex, so holding it here would deadlock.
          lock.unlock();
          if (!start_shell(pipe, cols, rows)) return false;
        }
        continue;
      }
      // Without a running shell, and on the script side, later frames are only recorded for the
      // test to inspect.
      if (pipe->side != DeviceSide::Shell || pipe->master < 0) continue;
      const int master = pipe->master;
      // The write can block while the shell is itself waiting for its output to be read. The pump
      // needs the mutex to queue that output, so holding it here could stall both.
      lock.unlock();
      if (kind == 3) {
        // Skips the 5-byte header; the loop then carries on after short writes until the payload
        // is through.
        std::size_t at = 5;
        while (at < frame.size()) {
          ssize_t n = ::write(master, frame.data() + at, frame.size() - at);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
      } else if (kind == 4 && len >= 4) {
        // Kind 4 is a resize with the same layout as the start of the ticket frame: 80 columns by
        // 24 rows is 0 80 0 24.
        winsize ws{};
        ws.ws_col = base::load_be<std::uint16_t>(frame.data() + 5);
        ws.ws_row = base::load_be<std::uint16_t>(frame.data() + 7);
        ::ioctl(master, TIOCSWINSZ, &ws);
      }
    }
  }

  void handle_pipe(const httplib::Request& req, httplib::Response& res) {
    // enter looks at the full path, so a reply queued for a pipe must include its id and the
    // operation.
    if (enter(req, res) || !fleet_member(req, res)) return;
    const std::string id = req.matches[1];
    const std::string op = req.matches[2];
    auto pipe = find_pipe(id);
    if (!pipe) {
      reply(res, 404, error_body("no such pipe"));
      return;
    }
    if (op == "send") {
      auto body = base::parse_json(req.body);
      std::optional<base::Bytes> bytes;
      if (body && body->is_object())
        if (auto data = base::read_string(*body, "data"))
          bytes = base::base64_decode(*data, tr::base::SpareBits::must_be_zero);
      if (!bytes) {
        reply(res, 400, error_body("send needs base64 data"));
        return;
      }
      {
        std::lock_guard lock(mutex);
        pipe->upstream.insert(pipe->upstream.end(), bytes->begin(), bytes->end());
      }
      if (!take_frames(pipe)) {
        reply(res, 403, error_body("bad ticket or frame"));
        return;
      }
      reply(res, 200, "{}");
    } else if (op == "recv") {
      std::unique_lock lock(mutex);
      if (pipe->offline && pipe->ticket_seen) {
        // Holds the error back until its time has come, unless the pipe is closed or the service
        // stops first.
        cv.wait_until(lock, pipe->offline_at, [&] { return stopping || pipe->closed; });
        base::Bytes error{6};
        base::ByteWriter w(error);
        // The length has to be written before the exchange below empties the message. Emptying it
        // means the error is delivered once.
        w.u32be(static_cast<std::uint32_t>(pipe->offline->size()));
        w.text(*std::exchange(pipe->offline, std::nullopt));
        pipe->downstream.insert(pipe->downstream.end(), error.begin(), error.end());
      }
      // Returns early on data, close or stop, and otherwise after the hold time. Data already
      // waiting is returned without delay.
      cv.wait_for(lock, hold,
                  [&] { return stopping || pipe->closed || !pipe->downstream.empty() || !pipe->pieces.empty(); });
      base::Bytes out;
      if (pipe->side == DeviceSide::Script) {
        if (!pipe->pieces.empty()) {
          // One piece per recv, passed on exactly as the test gave it, so a test can cut a frame
          // at any byte.
          out = std::move(pipe->pieces.front());
          pipe->pieces.pop_front();
        }
      } else {
        // Takes all that has gathered since the last recv, which can be several frames in one
        // answer.
        out.swap(pipe->downstream);
      }
      lock.unlock();
      if (out.empty()) {
        reply(res, 200, "{}");
      } else {
        Json j = Json::object();
        j["data"] = base::base64_encode(out);
        reply(res, 200, base::dump_json(j));
      }
    } else {
      close_pipe(pipe);
      reply(res, 200, "{}");
    }
  }

  // The closed flag makes a second call return at once, so a client's close and a later stop can
  // both reach the same pipe.
  void close_pipe(const std::shared_ptr<Pipe>& pipe) {
    pid_t child = -1;
    {
      std::lock_guard lock(mutex);
      if (pipe->closed) return;
      pipe->closed = true;
      child = pipe->child;
      cv.notify_all();
    }
    // A pid of -1 means no shell was started or the pump has already reaped it, and no signal is
    // sent.
    if (child > 0) ::kill(child, SIGKILL);
    // Joined without the mutex, which the pump still needs for its exit frame. The master is
    // closed only afterwards, so the pump cannot read from a descriptor number that has been
    // reused.
    if (pipe->pump.joinable()) pipe->pump.join();
    if (pipe->master >= 0) ::close(pipe->master);
    pipe->master = -1;
  }
};

AcctTestService::AcctTestService() : impl_(std::make_unique<Impl>()) {}
// Runs stop again even after an explicit call; closed pipes and a joined thread are then skipped.
AcctTestService::~AcctTestService() { stop(); }

// Returns false when no port could be bound or the server did not come up in time. The handlers
// keep a reference to Impl, which has a fixed address behind the unique_ptr.
bool AcctTestService::start() {
  Impl& s = *impl_;
  s.server = std::make_unique<httplib::Server>();
  s.server->set_keep_alive_timeout(1);
  s.server->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    allow_page_calls(res);
    res.set_header("Date", http_date(static_cast<std::int64_t>(std::time(nullptr))));
  });
  answer_preflights(*s.server);
  s.server->Get("/healthz", [&s](const httplib::Request& req, httplib::Response& res) {
    if (s.enter(req, res)) return;
    res.set_content("ok", "text/plain");
  });
  // Where a test reads the one-time code "mailed" to an account.
  s.server->Get("/test/mailbox", [&s](const httplib::Request& req, httplib::Response& res) {
    // Does not go through enter, so reading the mailbox is not logged and cannot use up a queued
    // reply.
    Json out = Json::object();
    out["code"] = s.accounts.mailbox(req.get_param_value("email"));
    s.reply(res, 200, base::dump_json(out));
  });
  s.server->Post("/v1/register", [&s](const auto& req, auto& res) { s.handle_register(req, res); });
  s.server->Post(R"(/v1/ai/(summary|assist|agent|fast))", [&s](const auto& req, auto& res) { s.handle_ai(req, res); });
  // httplib takes the first pattern that matches in order of registration, so the shell and pipe
  // routes must stay ahead of the general fleet pattern further down, which would match them too.
  s.server->Post(R"(/v1/fleet/shell/(\d+)/open)", [&s](const auto& req, auto& res) { s.handle_open(req, res); });
  s.server->Post(R"(/v1/fleet/pipe/([^/]+)/(send|recv|close))",
                 [&s](const auto& req, auto& res) { s.handle_pipe(req, res); });
  for (const char* pattern : {R"(/v1/support/.*)"}) {
    s.server->Post(pattern, [&s](const auto& req, auto& res) { s.handle_support(req, res); });
    s.server->Get(pattern, [&s](const auto& req, auto& res) { s.handle_support(req, res); });
  }
  s.server->Post(R"(/v1/acct/.*)", [&s](const auto& req, auto& res) { s.handle_account(req, res); });
  s.server->Get(R"(/v1/acct/.*)", [&s](const auto& req, auto& res) { s.handle_account(req, res); });
  // The rest of the fleet: the organisation, its devices and their jobs.
  s.server->Post(R"(/v1/fleet/.*)", [&s](const auto& req, auto& res) { s.handle_fleet(req, res); });
  s.server->Get(R"(/v1/fleet/.*)", [&s](const auto& req, auto& res) { s.handle_fleet(req, res); });
  s.server->Put(R"(/v1/fleet/.*)", [&s](const auto& req, auto& res) { s.handle_fleet(req, res); });
  // Binding happens before the thread starts, so the port is known and a failure can be reported
  // directly.
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) return false;
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  // Polls once per millisecond, for about five seconds at the least before giving up, so a test
  // does not connect before the server listens.
  for (int i = 0; i < 5000 && !s.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return s.server->is_running();
}

// Waiting recv calls are released first and the shells ended next, so that no handler is left
// waiting on them when the server stops and its thread is joined.
void AcctTestService::stop() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Pipe>> pipes;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    // Copied out because close_pipe takes the mutex itself.
    for (auto& [id, pipe] : s.pipes) pipes.push_back(pipe);
    s.cv.notify_all();
  }
  s.org.stop();
  for (auto& pipe : pipes) s.close_pipe(pipe);
  if (s.server) s.server->stop();
  if (s.thread.joinable()) s.thread.join();
}

// Meaningful only after start has bound a port; before that the number is 0.
std::string AcctTestService::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Returns a copy, because server threads may append to the log while the test looks at it.
std::vector<RecordedRequest> AcctTestService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}
void AcctTestService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}
// Give the path without a query string. Calls for the same path add up and are answered in order,
// after which the normal handler takes over again.
void AcctTestService::queue_reply(const std::string& path, int status, std::string body, std::string content_type) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[path].push_back(Queued{status, std::move(body), std::move(content_type)});
}
void AcctTestService::set_technician_token(std::string token) { impl_->desk.add_technician_token(std::move(token)); }

void AcctTestService::set_fleet_token(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->fleet_token = std::move(token);
}
void AcctTestService::set_device_side(DeviceSide side) {
  std::lock_guard lock(impl_->mutex);
  impl_->side = side;
}
void AcctTestService::set_offline_device(std::uint64_t device, std::string message) {
  std::lock_guard lock(impl_->mutex);
  impl_->offline_devices[device] = std::move(message);
}
void AcctTestService::set_next_ticket(std::string ticket) {
  std::lock_guard lock(impl_->mutex);
  impl_->next_ticket = std::move(ticket);
}
// A recv that is already waiting keeps the time it started with.
void AcctTestService::set_recv_hold(std::chrono::milliseconds hold) {
  std::lock_guard lock(impl_->mutex);
  impl_->hold = hold;
}
// A piece for an unknown pipe is dropped; otherwise a waiting recv is woken at once.
void AcctTestService::push_piece(const std::string& pipe_id, base::Bytes piece) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->pipes.find(pipe_id);
  if (it == impl_->pipes.end()) return;
  it->second->pieces.push_back(std::move(piece));
  impl_->cv.notify_all();
}
// Frames come with their 5-byte header and include the ticket frame; an unknown pipe gives an
// empty list.
std::vector<base::Bytes> AcctTestService::frames_sent(const std::string& pipe_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->pipes.find(pipe_id);
  return it == impl_->pipes.end() ? std::vector<base::Bytes>{} : it->second->frames;
}
// Sorted by id, not by time of opening, since the ids are random.
std::vector<std::string> AcctTestService::pipe_ids() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [id, pipe] : impl_->pipes) out.push_back(id);
  return out;
}
// False means either still open or unknown.
bool AcctTestService::pipe_closed(const std::string& pipe_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->pipes.find(pipe_id);
  return it != impl_->pipes.end() && it->second->closed;
}

}  // namespace tr::test
