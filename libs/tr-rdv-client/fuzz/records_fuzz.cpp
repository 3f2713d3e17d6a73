// Rendezvous replies are outside input: every record reader must refuse
// malformed text with an error, never crash or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tr/rdv_client/client.hpp"
#include "tr/rdv_client/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::rdv_client;
  if (size == 0) return 0;
  // The first byte picks the reader so one corpus serves them all.
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: (void)decode_reply<RegisterResp>("/v1/register", text); break;
    case 1: (void)decode_reply<PollResp>("/v1/poll", text); break;
    case 2: (void)decode_reply<SessionOffer>("/v1/connect", text); break;
    case 3: (void)decode_reply<CodeResp>("/v1/code", text); break;
    case 4: (void)parse_http_date(text); break;
    case 5: (void)decode_hex(text); break;
  }
  return 0;
}
