#pragma once
// The fixed texts of the audit document in English and Chinese.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tr::auditpdf {

// 0 title, 1 device, 2 operator, 3 started, 4 ended, 5 duration, 6 events,
// 7 flagged, 8 summary heading, 9 flagged heading, 10 nothing flagged,
// 11 timeline heading, 12 integrity heading, 13 integrity note, 14 page,
// 15 generated.
using ReportLabels = std::array<std::string_view, 16>;

const ReportLabels& report_labels(bool chinese);
// A flag category's label; keys without one are shown unchanged.
std::string_view category_label(std::string_view key, bool chinese);
// An entry source as the source column shows it.
std::string_view source_label(std::string_view source, bool chinese);
// "{} h {} min" / "{} min {} s" (Chinese "{} 小时 {} 分" / "{} 分 {} 秒").
std::string format_duration(std::uint64_t started_at, std::uint64_t ended_at, bool chinese);

}  // namespace tr::auditpdf
