// Audit reports, summaries and search passages come from the page and from
// sealed attachments; a report that reads must write back to a text that
// reads as the same report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tr/record/audit.hpp"
#include "tr/record/audit_seal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = tr::record::parse_record_text(text);
  if (!json) return 0;
  if (auto report = tr::record::audit_report_from_json(*json)) {
    tr::record::seal_audit_report(*report);
    auto again = tr::record::parse_record_text(tr::record::audit_report_json(*report));
    if (!again) __builtin_trap();
    auto back = tr::record::audit_report_from_json(*again);
    if (!back || *back != *report || !tr::record::audit_report_intact(*back)) __builtin_trap();
  }
  (void)tr::record::session_summary_from_json(*json);
  (void)tr::record::search_docs_from_json(*json);
  return 0;
}
