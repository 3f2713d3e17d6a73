#include "tr/rdv_client/error.hpp"

namespace tr::rdv_client {

std::string RdvError::message() const {
  switch (kind) {
    case Kind::Unreachable: return "could not reach the rendezvous server: " + text;
    case Kind::Status:
      if (status == 401) return "rendezvous refused the request signature (401); check the device clock";
      if (status == 403) return text;
      if (status == 429) return "too many attempts; wait a minute and try again";
      return "rendezvous error " + std::to_string(status) + ": " + text;
    case Kind::Unexpected: return "unexpected rendezvous reply: " + text;
  }
  return text;
}

}  // namespace tr::rdv_client
