#pragma once
// The organisation behind the fleet stand-in: people, groups and their
// policies, teams, enrolled devices, script jobs, pushes, alerts and a hash
// chained audit log, with real state.
//
// Members (bearer: the stand-in's fleet token; the member is "u1", the owner):
//   GET  "me", "people", "groups" (each with its devices), "teams",
//        "enroll-tokens", "jobs?limit=N", "pushes?limit=N", "alerts?open=B",
//        "alert-rules", "audit?limit=N", "audit/verify", "audit/export?format=F"
//   POST "people/{id}/role" {role}, "groups" {name}, "groups/{id}/policy"
//        {policy}, "teams" {name}, "enroll-tokens" {group, hours},
//        "devices/{id}/move" {group}, "devices/{id}/os-update",
//        "jobs" {device, script, name}, "jobs/{id}/cancel",
//        "jobs/{id}/decide" {approve}, "ai/script" {prompt},
//        "pushes" {name, size, device, dest} -> {push, blob},
//        "alerts/{id}/close", "alert-rules" {name, kind, pattern}
//   PUT  "blobs/{id}?size=N&offset=O" with the piece's raw bytes
// Devices (the device side of fleet_device.hpp):
//   POST "enroll" {token, name, os} -> {device_id, device_token} (no bearer;
//        the enrolment token is used up)
//   POST "agent/poll" -> {job: {id, script}} or {} after a short hold
//   POST "agent/jobs/{id}/result" {exitCode, output}
// A job goes queued (or "approval" when its group's policy asks for one, then
// queued or "rejected") -> running -> done or failed, or cancelled before it
// runs. A finished job raises an alert for each rule it meets: kind
// "job-failed" (a non-zero exit) or "output-match" (the output holds the
// rule's pattern). Every change is appended to the audit log, whose entries
// each hash the one before.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/test/service_reply.hpp"

namespace tr::test {

using FleetReply = ServiceReply;

class FleetOrg {
 public:
  FleetOrg();

  // `path` is what follows "/v1/fleet/", without the query; `query` its
  // parameters; `bearer` the request's bearer token or empty.
  FleetReply handle(const std::string& method, const std::string& path, const std::map<std::string, std::string>& query,
                    const std::string& bearer, const std::string& member_token, const std::string& body);
  // Wakes pollers so that a stopping server does not wait on them.
  void stop();

 private:
  struct Device {
    std::uint64_t id = 0;
    std::string name;
    std::string os;
    std::string group;
    std::string token;
    std::string os_update = "none";
    std::chrono::steady_clock::time_point seen;
  };
  struct Job {
    std::uint64_t id = 0;
    std::uint64_t device = 0;
    std::string name;
    std::string script;
    std::string status;
    std::string output;
    int exit_code = 0;
  };
  struct Push {
    std::string id;
    std::string blob;
    std::string name;
    std::string dest;
    std::uint64_t device = 0;
    std::uint64_t size = 0;
    std::string bytes;
  };

  FleetReply member_call(const std::string& method, const std::string& path,
                         const std::map<std::string, std::string>& query, const base::Json& body,
                         const std::string& raw);
  FleetReply device_call(Device& d, const std::string& path, const base::Json& body,
                         std::unique_lock<std::mutex>& lock);
  FleetReply enroll(const base::Json& body);
  base::Json device_json(const Device& d) const;
  base::Json job_json(const Job& j) const;
  base::Json push_json(const Push& p) const;
  base::Json group_json(const base::Json& g) const;
  std::string group_name(const std::string& id) const;
  void finish_job(Job& j, int exit_code, std::string output);
  void audit(const std::string& actor, const std::string& action, const std::string& target);
  base::Json verify_audit() const;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  base::Json people_ = base::Json::array();
  base::Json groups_ = base::Json::array();
  base::Json teams_ = base::Json::array();
  base::Json rules_ = base::Json::array();
  base::Json alerts_ = base::Json::array();
  base::Json tokens_ = base::Json::array();
  std::map<std::uint64_t, Device> devices_;
  std::map<std::uint64_t, Job> jobs_;
  std::vector<Push> pushes_;
  base::Json audit_ = base::Json::array();
  std::uint64_t next_ = 1;
};

}  // namespace tr::test
