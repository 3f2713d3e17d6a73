#pragma once
// The device side of the fleet stand-in: a computer that enrols with an
// enrolment token, then polls for script jobs, runs each with /bin/sh and
// reports its exit code and output (stdout and stderr, at most 64 KiB; a
// script still running after 30 s is killed).

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace tr::test {

// Enrols at `base` (plain http on loopback) and answers the device id, or
// the service's error text.
struct Enrolment {
  std::uint64_t device_id = 0;
  std::string device_token;
  std::string error;
};
Enrolment enrol_fleet_device(const std::string& base, const std::string& enrol_token, const std::string& name);

// Polls and runs jobs until `stop` is set; a running script is killed then.
void run_fleet_device(const std::string& base, const std::string& device_token, const std::atomic<bool>& stop);

}  // namespace tr::test
