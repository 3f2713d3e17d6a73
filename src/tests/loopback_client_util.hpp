#pragma once
// A small HTTP/1.1 and WebSocket client on raw loopback sockets, so tests can
// send exactly the headers they mean (a foreign Host, a missing key, ...).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tr::app::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;  // 0: no answer
  Headers headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

// A blocking connection to 127.0.0.1:`port` (-1 when refused or not taken
// within 10 s).
int connect_loopback(std::uint16_t port);

// One request with "Connection: close". `host` empty: "127.0.0.1:<port>";
// a header named "Host" in `headers` replaces it, "-Host" leaves it out. The
// answer is waited for `timeout_ms` at most.
HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const Headers& headers = {}, const std::string& body = {}, int timeout_ms = 10'000);

// The same request on a connection kept alive, as a browser sends it: the
// answer is read to the end of its body (Content-Length), then the client
// closes the connection without waiting for the server to.
HttpResponse http_request_kept_alive(std::uint16_t port, const std::string& method, const std::string& target,
                                     const Headers& headers = {}, const std::string& body = {},
                                     int timeout_ms = 10'000);

// A request whose body goes out only as fast as the server takes it: `head`
// (request line and header lines, each ending in CRLF, without the blank
// line), then `body_bytes` of body, as is or in 64 KiB chunks ending with the
// last chunk. Stops sending once the server answers or closes, and gives up
// after `budget_ms`.
struct StreamedRequest {
  int status = 0;  // 0: no answer
  std::uint64_t body_sent = 0;
  bool closed = false;  // the server ended the connection
};
StreamedRequest stream_request(std::uint16_t port, const std::string& head, std::uint64_t body_bytes, bool chunked,
                               int budget_ms);

class WsClient {
 public:
  // Performs the handshake; status() holds the answer's status (101 on success).
  WsClient(std::uint16_t port, const std::string& path, const Headers& headers = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  int status() const { return status_; }
  bool send_text(const std::string& text);
  // One masked frame; opcode 0 continues a message.
  bool send_frame(int opcode, bool final, const std::string& payload);
  // Whether the server ends the connection within the wait (whatever it
  // sends first is read and dropped).
  bool closed_by_server(int timeout_ms);
  struct Frame {
    int opcode = -1;  // 1 text, 2 binary, 8 close; -1 nothing within the wait
    std::string payload;
    int close_code() const;
  };
  Frame read(int timeout_ms = 10'000);

 private:
  int fd_ = -1;
  int status_ = 0;
  std::string buffer_;
};

}  // namespace tr::app::testing
