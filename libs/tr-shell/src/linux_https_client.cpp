// HTTPS GETs for the updater on libcurl: https only, redirects included, the
// body held in memory up to the caller's limit. Binary bodies are fine here
// (the rendezvous client's agent reads UTF-8 JSON replies only).

#include <curl/curl.h>

#include <memory>

#include "tr/base/stop.hpp"
#include "tr/shell/update.hpp"

namespace tr::shell {
namespace {

constexpr long kConnectTimeoutMs = 10'000;
// A slow link may take long for a large release, but not forever.
constexpr long kLowSpeedBytes = 1024;
constexpr long kLowSpeedSeconds = 30;

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool too_long = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  if (sink->body.size() + bytes > sink->limit) {
    sink->too_long = true;
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

// Called while data moves and about once a second while idle: a download
// ends when the program closes.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return base::process_stop_token().stop_requested() ? 1 : 0;
}

class CurlHttps final : public UpdateHttp {
 public:
  explicit CurlHttps(std::string ca_file) : ca_file_(std::move(ca_file)) {
    static const bool once = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)once;
  }

  base::Result<HttpReply, std::string> get(const std::string& url, std::string_view accept,
                                           std::size_t max_bytes) override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return base::Err{std::string("could not create an HTTP handle")};
    CURL* c = easy.get();
    Sink sink;
    sink.limit = max_bytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = curl_slist_append(nullptr, ("Accept: " + std::string(accept)).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "tovak-remote-updater/0.1.1");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
    const CURLcode rc = curl_easy_perform(c);
    if (sink.too_long) return base::Err{"the answer is larger than " + std::to_string(max_bytes) + " bytes"};
    if (rc != CURLE_OK) return base::Err{errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc))};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return HttpReply{static_cast<std::uint16_t>(status), std::move(sink.body)};
  }

 private:
  std::string ca_file_;
};

}  // namespace

std::unique_ptr<UpdateHttp> https_client(std::string ca_file) {
  return std::make_unique<CurlHttps>(std::move(ca_file));
}

}  // namespace tr::shell
