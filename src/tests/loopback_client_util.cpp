#include "loopback_client_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tr::app::testing {

// The caller owns the descriptor and closes it; a failed connect leaves none open. The send
// timeout stays on the socket after the connect, so later blocking sends are bound by it too,
// unless the caller sets another as WsClient does.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A server that accepts nothing more fails the connect in time instead of
  // holding the test through the kernel's two minutes of retries.
  const timeval connect_wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_wait, sizeof connect_wait);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// One send may take only part of the string, so the loop goes on from `off`; false can therefore
// come after some bytes have gone out. MSG_NOSIGNAL turns a connection the peer has closed into an
// error return, where SIGPIPE would by default end the test program.
bool write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads into `buf` until `done(buf)` or EOF or the deadline.
template <class Done>
bool read_until(int fd, std::string& buf, Done done, int timeout_ms) {
  // One deadline covers the whole wait, so a server that trickles its bytes cannot stretch it.
  // Whatever arrived stays in `buf` even when the result is false, and http_request relies on
  // that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // `done` is asked before the first poll: bytes an earlier call left in `buf` can satisfy it
  // without touching the socket.
  while (!done(buf)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return done(buf);
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can have.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string build_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const Headers& headers, const std::string& body, bool close) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool host_given = false;
  // Either a Host of the caller's, in any letter case, or the marker "-Host" in exactly this
  // spelling keeps the default line out. The marker itself is skipped in the loop below, so it
  // does not go out as a header.
  for (const auto& [k, v] : headers) host_given |= lower(k) == "host" || k == "-Host";
  if (!host_given) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers)
    if (k != "-Host") req += k + ": " + v + "\r\n";
  // An empty POST still says "Content-Length: 0", which tells the server that no body follows.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Without this line HTTP/1.1 keeps the connection open, and http_request, which reads up to EOF,
  // would sit out its whole timeout.
  if (close) req += "Connection: close\r\n";
  return req + "\r\n" + body;
}

// Parses the status line and headers; returns the header block's length.
std::size_t parse_head(const std::string& buf, int& status, Headers& headers) {
  const auto end = buf.find("\r\n\r\n");
  // 0 means the blank line has not come yet; status and headers are then untouched, so the caller
  // can try again with more bytes.
  if (end == std::string::npos) return 0;
  std::size_t line_end = buf.find("\r\n");
  const std::string first = buf.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code starts at index 9 and ends at 12, hence the least length; atoi
  // stops at the space behind it.
  if (first.size() >= 12) status = std::atoi(first.c_str() + 9);
  std::size_t pos = line_end + 2;
  // `end` is where the last header line's own CRLF begins, so that line is still taken and `pos`
  // then lands on end + 2. An answer without headers starts there and skips the loop.
  while (pos < end) {
    const std::size_t e = buf.find("\r\n", pos);
    const std::string line = buf.substr(pos, e - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  return end + 4;
}

}  // namespace

// Names match in any letter case, and of repeated headers the first one's value is returned.
std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const Headers& headers, const std::string& body, int timeout_ms) {
  HttpResponse r;
  int fd = connect_loopback(port);
  if (fd < 0) return r;
  if (write_all(fd, build_request(port, method, target, headers, body, true))) {
    std::string buf;
    // The condition is never met, so the read lasts until the server closes or time runs out. The
    // result is ignored: whatever came is parsed, and a body cut short is kept as it is.
    read_until(
        fd, buf, [](const std::string&) { return false; }, timeout_ms);
    const std::size_t head = parse_head(buf, r.status, r.headers);
    if (head > 0) r.body = buf.substr(head);
  }
  ::close(fd);
  return r;
}

HttpResponse http_request_kept_alive(std::uint16_t port, const std::string& method, const std::string& target,
                                     const Headers& headers, const std::string& body, int timeout_ms) {
  HttpResponse r;
  int fd = connect_loopback(port);
  if (fd < 0) return r;
  if (write_all(fd, build_request(port, method, target, headers, body, false))) {
    std::string buf;
    std::size_t head = 0;
    read_until(
        fd, buf,
        [&](const std::string& b) {
          // `head` stays 0 until the header block is complete, so it is parsed once and later
          // calls only compare lengths. With a head of 120 bytes and Content-Length 30 the read
          // ends at 150 bytes. Without a Content-Length it goes on to EOF or the timeout.
          if (head == 0) {
            r.headers.clear();
            head = parse_head(b, r.status, r.headers);
            if (head == 0) return false;
          }
          const auto length = r.header("Content-Length");
          return length && b.size() >= head + std::stoull(*length);
        },
        timeout_ms);
    if (head > 0) r.body = buf.substr(head);
  }
  ::close(fd);
  return r;
}

StreamedRequest stream_request(std::uint16_t port, const std::string& head, std::uint64_t body_bytes, bool chunked,
                               int budget_ms) {
  StreamedRequest r;
  int fd = connect_loopback(port);
  if (fd < 0) return r;
  const std::size_t kPiece = 64 * 1024;
  const std::string filler(kPiece, 'x');
  // `pending` holds the bytes still to be sent; the next piece is made only when it is empty, so
  // the body is never held in memory whole.
  std::string pending = head + (chunked ? "Transfer-Encoding: chunked\r\n" : "") + "\r\n";
  std::string answer;
  // A body sent as is owes no last chunk, so it counts as sent from the start.
  bool last_chunk_sent = !chunked;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  const auto answered = [&] { return answer.find("\r\n\r\n") != std::string::npos; };
  while (!r.closed && !answered()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pending.empty() && r.body_sent < body_bytes) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, body_bytes - r.body_sent));
      if (chunked) {
        char size_line[32];
        // Chunk sizes are hexadecimal: a body of 100000 bytes goes out as a chunk headed "10000"
        // (65536 bytes) and one headed "86a0" (34464).
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        pending = size_line + filler.substr(0, n) + "\r\n";
      } else {
        pending = filler.substr(0, n);
      }
      // Counted when the piece is queued, so the total can be ahead of what the socket took by up
      // to one piece.
      r.body_sent += n;
    } else if (pending.empty() && !last_chunk_sent) {
      pending = "0\r\n\r\n";
      last_chunk_sent = true;
    }
    // POLLOUT is asked for only with bytes to send; otherwise a writable socket would end each
    // poll at once and the loop would spin.
    pollfd p{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // Reading goes before sending, so an early answer ends the loop before more body is sent.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char tmp[65536];
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) {
        answer.append(tmp, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        r.closed = true;
      }
    } else if ((p.revents & POLLOUT) != 0) {
      // MSG_DONTWAIT lets the socket take what fits; a blocking send could wait for room for the
      // whole piece and miss an answer meanwhile.
      const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        r.closed = true;
      }
    }
  }
  // After its answer the server should close; an answer that came just
  // before a reset is still there to read.
  const auto close_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The close gets one second of its own, even if the budget is used up; after that `closed` stays
  // false.
  while (!r.closed && answered()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(close_deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char tmp[65536];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) r.closed = true;
    if (n > 0) answer.append(tmp, static_cast<std::size_t>(n));
  }
  // A send that failed because the server closed after answering (a reset
  // on the body's way) still leaves its answer here to read.
  for (char tmp[65536]; !answered();) {
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n <= 0) break;
    answer.append(tmp, static_cast<std::size_t>(n));
  }
  Headers headers;
  parse_head(answer, r.status, headers);
  ::close(fd);
  return r;
}

// A failed connect leaves fd_ at -1 and status_ at 0; send_frame then returns false, read an empty
// frame and closed_by_server true.
WsClient::WsClient(std::uint16_t port, const std::string& path, const Headers& headers) {
  fd_ = connect_loopback(port);
  if (fd_ < 0) return;
  // A server that stops reading fails the send instead of holding the test.
  const timeval send_wait{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
  Headers h = headers;
  h.emplace_back("Upgrade", "websocket");
  h.emplace_back("Connection", "Upgrade");
  h.emplace_back("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  h.emplace_back("Sec-WebSocket-Version", "13");
  if (!write_all(fd_, build_request(port, "GET", path, h, {}, false))) return;
  read_until(
      fd_, buffer_, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }, 10'000);
  Headers got;
  const std::size_t head = parse_head(buffer_, status_, got);
  // The server's first frames may arrive together with its answer; only the head is cut off, and
  // the rest waits in buffer_ for read.
  buffer_.erase(0, head);
}

WsClient::~WsClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool WsClient::send_text(const std::string& text) { return send_frame(1, true, text); }

bool WsClient::send_frame(int opcode, bool final, const std::string& payload) {
  if (fd_ < 0) return false;
  std::string f;
  f += static_cast<char>((final ? 0x80 : 0) | (opcode & 0x0F));
  // Clients must mask their frames (RFC 6455); a fixed mask gives the same bytes on each run.
  const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  // Lengths below 126 fit the second byte; 126 announces two length bytes and 127 eight, high byte
  // first. A payload of 300 bytes gives FE 01 2C, the mask bit included.
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((std::uint64_t{payload.size()} >> (8 * i)) & 0xFF);
  }
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return write_all(fd_, f);
}

// Reads the socket past buffer_, so frames that arrive meanwhile are lost to read. A reset counts
// as an end, like an orderly close.
bool WsClient::closed_by_server(int timeout_ms) {
  if (fd_ < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    if (::recv(fd_, tmp, sizeof tmp, 0) <= 0) return true;
  }
}

WsClient::Frame WsClient::read(int timeout_ms) {
  Frame frame;
  // Gives the length of the first whole frame, header included, or 0 while bytes are lacking: 81
  // 02 68 69 makes 4. No mask key is skipped, as servers send their frames unmasked.
  auto complete = [](const std::string& b) -> std::size_t {
    if (b.size() < 2) return 0;
    std::uint64_t len = static_cast<std::uint8_t>(b[1]) & 0x7F;
    std::size_t off = 2;
    if (len == 126) {
      if (b.size() < 4) return 0;
      len = (std::uint64_t{static_cast<std::uint8_t>(b[2])} << 8) | static_cast<std::uint8_t>(b[3]);
      off = 4;
    } else if (len == 127) {
      if (b.size() < 10) return 0;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(b[2 + i]);
      off = 10;
    }
    return b.size() >= off + len ? off + len : 0;
  };
  if (fd_ < 0) return frame;
  // On a timeout a partly received frame stays in buffer_, and the next read goes on from there.
  if (!read_until(
          fd_, buffer_, [&](const std::string& b) { return complete(b) != 0; }, timeout_ms))
    return frame;
  const std::size_t total = complete(buffer_);
  std::size_t off = 2;
  const std::uint8_t len7 = static_cast<std::uint8_t>(buffer_[1]) & 0x7F;
  if (len7 == 126) off = 4;
  if (len7 == 127) off = 10;
  // The final bit is dropped, so the parts of a fragmented message come back one per call, the
  // later ones with opcode 0.
  frame.opcode = static_cast<std::uint8_t>(buffer_[0]) & 0x0F;
  frame.payload = buffer_.substr(off, total - off);
  buffer_.erase(0, total);
  return frame;
}

int WsClient::Frame::close_code() const {
  if (opcode != 8 || payload.size() < 2) return -1;
  // The code is sent high byte first: 03 E8 is 1000. The casts keep a byte such as E8 from turning
  // negative where char is signed.
  return (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
}

}  // namespace tr::app::testing
