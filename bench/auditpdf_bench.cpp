// Memory an audit PDF export of a 20,000-entry report leaves behind, beside
// the same report only parsed and laid out in memory as JSON (the reference,
// measured in the same run):
//   BM_ExportMemoryLeftBehind: resident memory before the first export and
//     after each one, against before and after building the report's JSON
//     text alone.
// Reports "after_export_mb" (resident growth right after the export, the
// report still held), "left_mb" (growth still resident once the report is
// let go too) and "reference_left_mb".

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tr/auditpdf/audit_pdf.hpp"
#include "tr/record/audit_seal.hpp"

namespace {

namespace fs = std::filesystem;

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

tr::base::Json big_report() {
  tr::record::AuditReport r;
  r.version = 1;
  r.session_id = "bench";
  r.device_id = "123456789";
  r.device_name = "Bench box";
  r.started_at = 1772600767000;
  r.ended_at = r.started_at + 20'000'000;
  r.generated_at = r.ended_at;
  r.locale = "en";
  for (int i = 0; i < 20'000; ++i) {
    tr::record::AuditEntry e;
    e.at = r.started_at + static_cast<std::uint64_t>(i) * 1000;
    e.source = i % 3 ? "keys" : "file";
    e.kind = "input";
    e.text = "typed line " + std::to_string(i) + " of a long session: 会话 " + std::to_string(i * 7919 % 10007);
    if (i % 50 == 0) e.flags.push_back({"credential", "high", "key-file", "rule"});
    r.entries.push_back(std::move(e));
  }
  tr::record::seal_audit_report(r);
  return *tr::base::parse_json(tr::record::audit_report_json(r));
}

void BM_ExportMemoryLeftBehind(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("tr-bench-auditpdf-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  tr::auditpdf::AuditPdfEnv env;
  env.documents = [&]() -> tr::base::Result<fs::path, std::string> { return dir; };
  double after_export = 0, left = 0, reference_left = 0;
  for (auto _ : state) {
    const double before_reference = resident_mb();
    {
      auto json = big_report();
      benchmark::DoNotOptimize(json.size());
    }
    reference_left = resident_mb() - before_reference;
    auto report = big_report();
    const double before = resident_mb();
    auto path = tr::auditpdf::audit_export_pdf_command(env, report, tr::base::Json());
    if (!path) state.SkipWithError(path.error().c_str());
    after_export = std::max(after_export, resident_mb() - before);
    report = tr::base::Json();
    left = resident_mb() - before;
  }
  fs::remove_all(dir);
  state.counters["after_export_mb"] = after_export;
  state.counters["left_mb"] = left;
  state.counters["reference_left_mb"] = reference_left;
}
BENCHMARK(BM_ExportMemoryLeftBehind)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
