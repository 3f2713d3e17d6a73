// An audit report with arbitrary texts, times, offsets, flags and locale,
// laid out and written as a PDF with the system CJK font and its fallbacks. The report is
// built from the input field by field (the JSON reader has its own harness),
// so every input reaches the layout and the writer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tr/auditpdf/audit_pdf.hpp"
#include "tr/base/file.hpp"
#include "tr/base/utf8.hpp"
#include "tr/record/audit_seal.hpp"

namespace {

std::shared_ptr<const tr::base::Bytes> font_file() {
  static const std::shared_ptr<const tr::base::Bytes> bytes = [] {
    for (const auto& c : tr::auditpdf::kFontCandidates) {
      if (auto text = tr::base::read_file(c.file))
        return std::make_shared<const tr::base::Bytes>(text->begin(), text->end());
    }
    return std::shared_ptr<const tr::base::Bytes>();
  }();
  return bytes;
}

// The fallback fonts, so that other scripts, right-to-left runs and the
// choice of face per character are reached too.
const std::vector<tr::auditpdf::FallbackFiles>& fallbacks() {
  static const std::vector<tr::auditpdf::FallbackFiles> files = [] {
    std::vector<tr::auditpdf::FallbackFiles> out;
    for (const auto& f : tr::auditpdf::kFallbackFonts)
      if (auto text = tr::base::read_file(f.file))
        out.push_back({std::make_shared<const tr::base::Bytes>(text->begin(), text->end()), nullptr});
    return out;
  }();
  return files;
}

// Reports reach the export through the JSON reader, so their texts are UTF-8.
std::string text(FuzzedDataProvider& in, std::size_t max) {
  return tr::base::utf8_lossy(in.ConsumeRandomLengthString(max));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto font = font_file();
  if (!font || size > 8192) return 0;
  FuzzedDataProvider in(data, size);
  tr::record::AuditReport r;
  r.version = 1;
  r.locale = in.ConsumeBool() ? "zh" : text(in, 8);
  r.tz_offset_min = in.ConsumeIntegralInRange<std::int32_t>(-100000, 100000);
  r.started_at = in.ConsumeIntegral<std::uint64_t>();
  r.ended_at = in.ConsumeIntegral<std::uint64_t>();
  r.generated_at = in.ConsumeIntegral<std::uint64_t>();
  r.session_id = text(in, 64);
  r.device_id = text(in, 64);
  r.device_name = text(in, 200);
  r.os = text(in, 64);
  r.operator_name = text(in, 200);
  if (in.ConsumeBool()) {
    r.narrative =
        tr::record::AuditNarrative{text(in, 2000), text(in, 64), in.ConsumeIntegral<std::uint64_t>(), std::nullopt};
    if (in.ConsumeBool()) r.narrative->request_id = text(in, 64);
  }
  const std::size_t entries = in.ConsumeIntegralInRange<std::size_t>(0, 60);
  for (std::size_t i = 0; i < entries && in.remaining_bytes() > 0; ++i) {
    tr::record::AuditEntry e;
    e.at = in.ConsumeIntegral<std::uint64_t>();
    e.source = text(in, 16);
    e.kind = text(in, 16);
    e.text = text(in, 600);
    if (in.ConsumeBool()) e.actor = text(in, 32);
    const std::size_t flags = in.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t f = 0; f < flags; ++f) {
      static constexpr const char* kSeverities[] = {"high", "medium", "low", "other"};
      e.flags.push_back({text(in, 16), kSeverities[in.ConsumeIntegralInRange<int>(0, 3)], text(in, 32),
                         in.ConsumeBool() ? "model" : "rule"});
    }
    r.entries.push_back(std::move(e));
  }
  if (in.ConsumeBool()) tr::record::seal_audit_report(r);
  r.digest = in.ConsumeBool() ? r.digest : text(in, 80);

  const auto verdict = tr::auditpdf::check_integrity(r);
  auto pdf =
      tr::auditpdf::build_audit_pdf(r, font, tr::auditpdf::kFontCandidates[0].face, std::nullopt, verdict, fallbacks());
  if (!pdf || pdf->size() < 8 || std::string_view(reinterpret_cast<const char*>(pdf->data()), 8) != "%PDF-1.7")
    __builtin_trap();
  return 0;
}
