// The reader of record_start's request, as the page sends it: whatever it
// accepts reads back the same from the object form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tr/base/json.hpp"
#include "tr/record/recorder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto json = tr::base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!json) return 0;
  auto request = tr::record::start_request_from_json(*json);
  if (!request) return 0;
  tr::base::Json again = tr::base::Json::object();
  again["sessionId"] = request->session_id;
  again["deviceId"] = request->device_id;
  again["deviceName"] = request->device_name;
  again["codec"] = tr::record::codec_name(request->codec);
  again["width"] = request->width;
  again["height"] = request->height;
  again["mandatory"] = request->mandatory;
  auto reread = tr::record::start_request_from_json(again);
  if (!reread || !(*reread == *request)) std::abort();
  return 0;
}
