/*
 * Supplies the fixed wording of an audit report in English or Chinese and turns category keys,
 * source keys and millisecond times into display text. The lookups scan small constant tables, a
 * flag passed with each call picks the language, and nothing is stored between calls.
 */
#include "tr/auditpdf/labels.hpp"

#include <utility>

namespace tr::auditpdf {
namespace {

constexpr ReportLabels kEnglish{
    "Session audit report",
    "Device",
    "Operator",
    "Started",
    "Ended",
    "Duration",
    "Events",
    "Flagged",
    "Summary (Tovak AI)",
    "Flagged operations",
    "No sensitive operations were detected in this session.",
    "Full timeline",
    "Integrity",
    "Every entry is SHA-256 hash-chained; the digest below changes if any entry, flag or the summary is edited. "
    "The sealed JSON is attached to this PDF (audit.json).",
    "Page",
    "Generated",
};

// Filled by position, so the entries must keep the order of kEnglish. Adjacent literals with no
// comma between them form one entry.
constexpr ReportLabels kChinese{
    "会话审计报告",
    "设备",
    "操作者",
    "开始",
    "结束",
    "时长",
    "事件",
    "标记",
    "摘要（Tovak AI）",
    "敏感操作",
    "本次会话未检测到敏感操作。",
    "完整时间线",
    "完整性",
    "每条记录以 SHA-256 链式哈希；任何记录、标记或摘要被修改，下方摘要值都会改变。密封的 JSON 已作为附件嵌入本 "
    "PDF（audit.json）。",
    "第",
    "生成于",
};

struct Translation {
  std::string_view key;
  std::string_view english;
  std::string_view chinese;
};

constexpr Translation kCategories[] = {
    {"policy", "Policy", "策略"},
    {"agent", "AI agent", "AI 智能体"},
    {"exfil", "Data out", "数据外传"},
    {"security", "Security settings", "安全设置"},
    {"credential", "Credentials", "凭据"},
    {"massDelete", "Mass delete", "批量删除"},
    {"elevation", "Admin elevation", "提权"},
};

constexpr std::pair<std::string_view, std::string_view> kSources[] = {
    {"chat", "聊天"},   {"file", "文件"},    {"keys", "按键"},      {"agent", "智能体"},
    {"assist", "助手"}, {"session", "会话"}, {"recording", "录制"}, {"clipboard", "剪贴板"},
};

}  // namespace

const ReportLabels& report_labels(bool chinese) { return chinese ? kChinese : kEnglish; }

std::string_view category_label(std::string_view key, bool chinese) {
  for (const auto& t : kCategories)
    if (t.key == key) return chinese ? t.chinese : t.english;
  // An unknown key is returned as the same view, so the result may live no longer than the
  // caller's key.
  return key;
}

// English shows the source key itself, which is why the table carries Chinese labels alone.
std::string_view source_label(std::string_view source, bool chinese) {
  if (chinese)
    for (const auto& [key, label] : kSources)
      if (key == source) return label;
  return source;
}

std::string format_duration(std::uint64_t started_at, std::uint64_t ended_at, bool chinese) {
  // Both times are unsigned, so an end before the start would wrap to a huge value; it counts as
  // zero instead.
  const std::uint64_t d = ended_at > started_at ? ended_at - started_at : 0;
  const std::uint64_t hours = d / 3600000;
  const std::uint64_t minutes = (d / 60000) % 60;
  const std::uint64_t seconds = (d / 1000) % 60;
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  // From one hour up the seconds are dropped: 3725000 ms gives "1 h 2 min", while 59999 ms gives
  // "0 min 59 s".
  if (d >= 3600000) return chinese ? n(hours) + " 小时 " + n(minutes) + " 分" : n(hours) + " h " + n(minutes) + " min";
  return chinese ? n(minutes) + " 分 " + n(seconds) + " 秒" : n(minutes) + " min " + n(seconds) + " s";
}

}  // namespace tr::auditpdf
