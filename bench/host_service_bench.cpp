// Host access policy costs, each read against a reference measured in the same
// run: verifying an access log against reading the file and hashing its bytes
// once with SHA-256 ("vs_read_sha256"), and the password check against one raw
// Argon2id computation with the same parameters ("vs_argon2id"). Each ratio is
// the share of the reference's speed (1.0: as fast).

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_util.hpp"
#include "tr/base/file.hpp"
#include "tr/base/hash.hpp"
#include "tr/host_service/access_log.hpp"
#include "tr/host_service/memory_credential_store.hpp"
#include "tr/host_service/password.hpp"

namespace {

using namespace tr::host_service;
namespace fs = std::filesystem;

// The log writer and the check in BM_VerifyAccessLog share this count: seq runs from 0 to 19999,
// so a fully verified log must report next_seq 20000.
constexpr std::size_t kEntries = 20'000;

// A valid log of kEntries typical entries, written once per run.
const fs::path& log_file() {
  // The lambda runs on the first call alone, and out is closed, and so flushed, before a caller
  // gets the path.
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / ("tr-bench-access-" + std::to_string(::getpid()) + ".log");
    std::ofstream out(p, std::ios::binary);
    Entry e;
    e.prev = std::string(kZeroHash);
    e.source = "198.51.100.23:41641";
    e.credential = "one-time-code";
    e.decision = "Accept { reason: OneTimeCode }";
    for (std::size_t i = 0; i < kEntries; ++i) {
      e.seq = i;
      e.ts_ms = 1'700'000'000'000 + i;
      e.device_id = std::to_string(100'000'000 + i);
      // The entry object is reused, so the previous round's hash is cleared before
      // access_entry_hash reads the entry.
      e.hash.clear();
      e.hash = access_entry_hash(e);
      out << write_access_entry(e) << '\n';
      // Each entry carries its predecessor's hash in prev, so the entries have to be made and
      // written in sequence.
      e.prev = e.hash;
    }
    // atexit takes a plain function pointer, so the lambda cannot capture p and builds the path
    // again; both expressions must stay identical or the file is left behind.
    std::atexit(
        [] { fs::remove(fs::temp_directory_path() / ("tr-bench-access-" + std::to_string(::getpid()) + ".log")); });
    return p;
  }();
  return path;
}

using tr::bench::seconds_per_call;

// Measured once and then cached. Call log_file() before this, or writing the log would fall inside
// the measured call.
double read_sha256_seconds() {
  static const double s = seconds_per_call([] {
    auto bytes = tr::base::read_file(log_file());
    benchmark::DoNotOptimize(tr::base::sha256(tr::base::as_bytes(*bytes)));
  });
  return s;
}

void BM_ReadAndSha256Reference(benchmark::State& state) {
  (void)log_file();  // written before the clock runs
  for (auto _ : state) {
    auto bytes = tr::base::read_file(log_file());
    benchmark::DoNotOptimize(tr::base::sha256(tr::base::as_bytes(*bytes)));
  }
}
BENCHMARK(BM_ReadAndSha256Reference)->Unit(benchmark::kMillisecond);

void BM_VerifyAccessLog(benchmark::State& state) {
  (void)log_file();
  (void)read_sha256_seconds();
  for (auto _ : state) {
    auto head = open_access_log(log_file());
    // The count is checked too, since a log read only in part would make verification look faster
    // than it is.
    if (!head || head->next_seq != kEntries) state.SkipWithError("log did not verify");
    benchmark::DoNotOptimize(head);
  }
  state.counters["entries"] = static_cast<double>(kEntries);
  // Returns the figure cached before the loop, so nothing is measured again here.
  tr::bench::share_of_reference(state, "vs_read_sha256", read_sha256_seconds());
}
BENCHMARK(BM_VerifyAccessLog)->Unit(benchmark::kMillisecond);

constexpr std::string_view kPassword = "abcde fghij";

double argon2_seconds() {
  static const double s = seconds_per_call([] {
    std::uint8_t salt[16] = {1}, out[32];
    argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, kPassword.data(), kPassword.size(), salt,
                      sizeof salt, out, sizeof out);
    benchmark::DoNotOptimize(out);
  });
  return s;
}

// Repeats the computation of argon2_seconds as a row of its own; the vs_argon2id ratio uses the
// cached figure, so change the parameters in both places.
void BM_Argon2idReference(benchmark::State& state) {
  std::uint8_t salt[16] = {1}, out[32];
  for (auto _ : state) {
    argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, kPassword.data(), kPassword.size(), salt,
                      sizeof salt, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Argon2idReference)->Unit(benchmark::kMillisecond);

void BM_VerifyUnattendedPassword(benchmark::State& state) {
  // The password is stored and the reference measured ahead of the loop, which then times only
  // checks of the matching password.
  MemoryCredentialStore store;
  (void)store_unattended_password(store, kPassword);
  (void)argon2_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(verify_unattended_password(store, kPassword));
  tr::bench::share_of_reference(state, "vs_argon2id", argon2_seconds());
}
BENCHMARK(BM_VerifyUnattendedPassword)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
