/*
 * Runs blocking HTTP requests through libcurl, with a fresh easy handle for each call. An
 * HttpAgent holds what outlives a call: a share handle and the locks that guard it. During a
 * transfer curl calls back into the static functions here, which fill a Reply on the stack of
 * perform() and poll for cancellation. perform() then sorts the result: failure means no usable
 * reply arrived, body_error means a status came but its body was rejected, and reach gives the
 * kind of trouble.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "tr/base/utf8.hpp"

namespace tr::rdv_client {
namespace {

void global_init_once() {
  // curl_global_init is not thread-safe in every libcurl build, so agents created on several
  // threads must not run it together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Reply {
  std::string body;
  bool too_long = false;
  std::optional<std::string> date;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  std::size_t n = size * count;
  // Tested before appending, so the body never grows past the limit; a body of exactly
  // kMaxReplyBytes is accepted.
  if (reply->body.size() + n > kMaxReplyBytes) {
    reply->too_long = true;
    return 0;  // makes curl stop with a write error
  }
  reply->body.append(data, n);
  return n;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  // Interim replies (100 Continue) come first; only the final reply's headers count.
  if (line.starts_with("HTTP/")) {
    reply->date.reset();
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon. Like every skipped line it must still
  // return n, since any other count makes curl abort the transfer.
  if (colon == std::string_view::npos) return n;
  if (!iequals(line.substr(0, colon), "date")) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() &&
         (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  // A repeated Date header overwrites the earlier one. "Date: Tue\r\n" is stored as "Tue".
  reply->date = std::string(value);
  return n;
}

// What kind of failure a curl code is, for the words a person reads.
Reach reach_of(CURLcode rc, long os_errno) {
  switch (rc) {
    // curl reports both the overall time limit and the low-speed limit with this code, so a
    // transfer that falls silent also ends as NoAnswer.
    case CURLE_OPERATION_TIMEDOUT: return Reach::NoAnswer;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Reach::NotFound;
    // Also an unreachable network or host: only a refusal is said as one.
    case CURLE_COULDNT_CONNECT: return os_errno == ECONNREFUSED ? Reach::Refused : Reach::Other;
    // For these codes the other end was reached but the exchange broke down, in TLS or in the
    // reply itself.
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return Reach::NotService;
    default: return Reach::Other;
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Borrowed pointers into the request being performed; keep_going may be null, stop may not.
struct Going {
  const std::atomic<bool>* keep_going;
  const std::stop_token* stop;
};

// libcurl calls this while data moves and about once a second while idle.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* going = static_cast<const Going*>(user);
  // A non-zero return makes curl abort the transfer, which perform() reports as a failure with
  // Reach::Other. A requested stop wins over keep_going, and a null keep_going means there is no
  // flag to watch.
  if (going->stop->stop_requested()) return 1;
  return going->keep_going == nullptr || going->keep_going->load(std::memory_order_acquire) ? 0 : 1;
}

}  // namespace

// Text counts as valid when the lossy conversion has nothing to change in it.
bool is_valid_utf8(std::string_view text) { return base::utf8_lossy(text) == text; }

HttpAgent::HttpAgent(long timeout_ms, std::string ca_file) : timeout_ms_(timeout_ms), ca_file_(std::move(ca_file)) {
  global_init_once();
  CURLSH* share = curl_share_init();
  if (share != nullptr) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &HttpAgent::lock_cb);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HttpAgent::unlock_cb);
    // The lock callbacks get this pointer back, so the agent must stay at the same address as long
    // as the share handle lives.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Each request has its own easy handle, so reuse of connections, DNS results and TLS sessions
    // between requests rests on this share.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // May be null when curl could not create it; requests then run without sharing.
  share_ = share;
}

HttpAgent::~HttpAgent() {
  // curl refuses to free a share that is still attached to an easy handle, so all perform() calls
  // must have returned before the agent is destroyed.
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void HttpAgent::lock_cb(void*, int data, int, void* user) {
  auto* self = static_cast<HttpAgent*>(user);
  // The access mode is ignored, so readers exclude each other too. unlock_cb must compute the same
  // index, or it would release a different mutex.
  self->locks_[static_cast<std::size_t>(data) % self->locks_.size()].lock();
}

void HttpAgent::unlock_cb(void*, int data, void* user) {
  auto* self = static_cast<HttpAgent*>(user);
  self->locks_[static_cast<std::size_t>(data) % self->locks_.size()].unlock();
}

HttpOutcome HttpAgent::perform(const HttpRequest& request) {
  HttpOutcome outcome;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    outcome.failure = "could not create an HTTP handle";
    return outcome;
  }
  CURL* c = easy.get();
  Reply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // On success the append returns the head of the list, which is the pointer already held once
    // the list is non-empty. Without release(), reset() would free the very list it is about to
    // keep.
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  // No "Expect: 100-continue" round trip for larger bodies.
  add_header("Expect:");

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which is unsafe in a program with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A request can shorten the agent's limit but not extend it: with an agent limit of 15000, a
  // request for 5000 gets 5000 and one for 60000 gets 15000. Zero or less means the agent's limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   request.timeout_ms > 0 ? std::min(request.timeout_ms, timeout_ms_) : timeout_ms_);
  if (request.silence_limit_s > 0) {
    // Checked once connected: a slow name lookup or handshake is not silence.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.silence_limit_s);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  Going going{request.keep_going, &request.stop};
  if (request.stop.stop_possible() || request.keep_going != nullptr) {
    // curl leaves progress calls off by default; without this line on_progress would never run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &going);
  }
  if (share_ != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
  if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
  if (request.method == "POST" || request.method == "PUT") {
    // A PUT sends its body the way a POST does, under its own method name.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (request.method == "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    // curl keeps this pointer without copying the bytes, so request.body must stay unchanged until
    // the transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // on_body stopped this transfer itself, so curl's error is not a connection failure: the status
  // and date are kept and only the body is reported as bad.
  if (rc == CURLE_WRITE_ERROR && reply.too_long && status > 0) {
    outcome.status = static_cast<std::uint16_t>(status);
    outcome.date = std::move(reply.date);
    outcome.body_error = "reply body is larger than " + std::to_string(kMaxReplyBytes) + " bytes";
    outcome.reach = Reach::NotService;
    return outcome;
  }
  if (rc != CURLE_OK) {
    // The error buffer usually says more than the generic text for the code, but curl may leave it
    // empty.
    outcome.failure = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    outcome.reach = reach_of(rc, os_errno);
    return outcome;
  }
  outcome.status = static_cast<std::uint16_t>(status);
  outcome.date = std::move(reply.date);
  // Status and date are already set, so a caller can still act on them when the body is rejected.
  if (!is_valid_utf8(reply.body)) {
    outcome.body_error = "reply body is not valid UTF-8";
    outcome.reach = Reach::NotService;
    return outcome;
  }
  outcome.body = std::move(reply.body);
  return outcome;
}

}  // namespace tr::rdv_client
