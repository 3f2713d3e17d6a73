#pragma once
// The system's side of waking: the interface list from getifaddrs and the
// broadcast UDP socket.

#include "tr/wol/targets.hpp"
#include "tr/wol/wake.hpp"

namespace tr::wol {

class LinuxInterfaces final : public InterfaceSource {
 public:
  base::Result<std::vector<InterfaceAddr>, WolError> list() override;
};

class LinuxUdpSender final : public PacketSender {
 public:
  LinuxUdpSender() = default;
  ~LinuxUdpSender() override;
  LinuxUdpSender(const LinuxUdpSender&) = delete;
  LinuxUdpSender& operator=(const LinuxUdpSender&) = delete;

  base::Result<void, WolError> open() override;
  base::Result<std::size_t, WolError> send_to(const base::SocketAddr& target,
                                              std::span<const std::uint8_t> bytes) override;

 private:
  int fd_ = -1;
};

// unattended_wol_wake's body on this computer: its interfaces, a fresh
// broadcast socket and the process's rate limit.
base::Result<WakeResult, WolError> wake_from_this_computer(std::string_view mac,
                                                           const std::optional<std::vector<std::string>>& targets);

}  // namespace tr::wol
