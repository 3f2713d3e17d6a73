/*
 * Turns an audit report into a PDF and writes it to disk. The command parses the report, checks
 * its seal and any device-key signature, reads the fonts, settles where the file may go, and only
 * then builds and writes. Building has two passes: text and rectangles are first collected in a
 * PageLayout whose y moves down the page, then drawn once the page count is known. Two copies of
 * the report are in play: the pages show one with direction controls escaped, while the attachment
 * is made from the report as received. Failures come back as error strings, and the verdict on the
 * seal changes the wording but never stops the export.
 */
#include "tr/auditpdf/audit_pdf.hpp"

#include <malloc.h>

#include <algorithm>
#include <system_error>

#include "tr/auditpdf/labels.hpp"
#include "tr/auditpdf/layout.hpp"
#include "tr/base/file.hpp"
#include "tr/base/text.hpp"
#include "tr/base/utf8.hpp"
#include "tr/pdf/document.hpp"
#include "tr/record/audit_seal.hpp"
#include "tr/record/names.hpp"

namespace tr::auditpdf {
namespace {

using base::Err;
using base::Json;
namespace fs = std::filesystem;

// Room for a fact's value: it starts at 110 and may reach 285.5, 12 points before the second
// column's label at 297.5. In the second column it ends at 537, inside the right edge of 549.
constexpr double kCellWidth = 175.5;

std::string invalid(std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `audit_export_pdf`: " + std::string(why);
}

std::string integrity_failed_text(bool chinese) {
  return std::string(kIntegrityFailed) + (chinese ? "（完整性校验失败）" : "");
}

// A report that was never sealed has no seal to fail: it says so.
std::string not_sealed_text(bool chinese) {
  return chinese ? "未密封：此报告从未密封，无法确认其内容是否被修改。"
                 : "NOT SEALED: this report was never sealed; nothing shows whether its content was changed.";
}

// Prints two separate findings: whether the content still matches the stored digest, then what is
// known of the signature. The case of a report never sealed must be tested before the general
// failure, since intact is false for both and only the second has a stored digest to show.
void layout_integrity(PageLayout& layout, const record::AuditReport& report, const IntegrityVerdict& verdict,
                      const ReportLabels& labels, bool chinese) {
  layout_heading(layout, labels[12]);
  layout_paragraph(layout, labels[13], false, kMuted, 8.5);
  layout.y += 4;
  if (verdict.intact) {
    layout_paragraph(layout, "SHA-256 " + report.digest, true, kInk, 8.5);
  } else if (!verdict.sealed) {
    layout_paragraph(layout, not_sealed_text(chinese), true, kHigh, 8.5);
    layout_paragraph(
        layout, (chinese ? "按记录内容计算的摘要值：" : "Digest computed from the content: ") + verdict.computed_digest,
        false, kHigh, 8.5);
  } else {
    // The stored digest stays as it is, with the failure beside it; a fresh
    // digest would make an edited report look sealed.
    layout_paragraph(layout, "SHA-256 " + report.digest + "  \u00B7  " + integrity_failed_text(chinese), true, kHigh,
                     8.5);
    layout_paragraph(
        layout,
        (chinese ? "按记录内容重新计算的摘要值：" : "Digest recomputed from the content: ") + verdict.computed_digest,
        false, kHigh, 8.5);
  }
  layout.y += 4;
  std::string line = chinese ? "设备密钥签名：" : "Device-key signature: ";
  Rgb colour = kMuted;
  // Built ahead of the switch for the cases that know the key; the fingerprint is empty when no
  // signature was checked, so the invalid case leaves this part out then.
  const std::string key = (chinese ? " · 密钥指纹 SHA-256 " : " · key fingerprint SHA-256 ") + verdict.key_fingerprint;
  switch (verdict.signature) {
    case IntegrityVerdict::Signature::Verified:
      if (!verdict.intact) {
        // The signed digest is the stored one, which this content no longer has.
        line += (chinese ? "仅对应存储的摘要值，上方内容与之不符"
                         : "covers the stored digest only; the content above does not match it") +
                key;
        colour = kHigh;
        break;
      }
      line += (chinese ? "已验证" : "verified") + key;
      colour = kGreen;
      break;
    case IntegrityVerdict::Signature::Invalid:
      line += (chinese ? "无效（签名与此摘要值不符）" : "INVALID (the signature does not match this digest)") +
              (verdict.key_fingerprint.empty() ? std::string() : key);
      colour = kHigh;
      break;
    case IntegrityVerdict::Signature::Unsigned:
      line += chinese ? "未签名（报告未随录制保存）" : "not signed (the report is not stored with a recording)";
      break;
    case IntegrityVerdict::Signature::Unavailable:
      line += (chinese ? "无法检查：" : "could not be checked: ") + verdict.signature_detail;
      colour = kHigh;
      break;
  }
  layout_paragraph(layout, line, false, colour, 8.5);
}

// The report as the pages show it: a direction override or isolate in its
// strings is shown, as the program shows one everywhere else, instead of
// reordering what is read. The attachment keeps the report as it is.
record::AuditReport shown_report(record::AuditReport report) {
  // Works on a copy taken by value, so the caller's report keeps its exact strings. A string newly
  // shown on the pages has to be added here as well.
  const auto show = [](std::string& s) { s = base::escape_bidi_controls(s); };
  for (std::string* s :
       {&report.session_id, &report.device_id, &report.device_name, &report.os, &report.operator_name, &report.digest})
    show(*s);
  if (report.narrative) {
    show(report.narrative->text);
    show(report.narrative->model);
    if (report.narrative->request_id) show(*report.narrative->request_id);
  }
  for (auto& e : report.entries) {
    show(e.source);
    show(e.text);
    if (e.actor) show(*e.actor);
    for (auto& f : e.flags) {
      show(f.category);
      show(f.rule);
    }
  }
  return report;
}

std::string footer_left(const ReportLabels& labels, const record::AuditReport& report, std::size_t page,
                        std::size_t count, bool chinese) {
  const std::string head = std::string(labels[0]) + " · " + report.device_name + "  ·  ";
  if (chinese) return head + "第 " + std::to_string(page) + " / " + std::to_string(count) + " 页";
  return head + std::string(labels[14]) + " " + std::to_string(page) + "/" + std::to_string(count);
}

}  // namespace

// Tried in order, and the first file that can be read is used. The number picks a face inside the
// font collection. With no bold face given, bold text is drawn with the regular one.
const std::vector<FontCandidate> kFontCandidates = {
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2, std::nullopt},
    {"/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc", 2, std::nullopt},
    {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0, std::nullopt},
};

const std::vector<FallbackFont> kFallbackFonts = {
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
    {"/usr/share/fonts/truetype/freefont/FreeSans.ttf", "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf"},
    {"/usr/share/fonts/truetype/freefont/FreeSerif.ttf", "/usr/share/fonts/truetype/freefont/FreeSerifBold.ttf"},
};

// Recomputes chain and digest from the content and compares both with the stored ones. An empty
// digest means never sealed, and such a report is never intact, even where the chains agree. The
// computed digest goes into the verdict in each case, so that it can be printed beside a failure.
IntegrityVerdict check_integrity(const record::AuditReport& report) {
  const record::AuditChain computed = record::compute_audit_chain(report);
  IntegrityVerdict v;
  v.sealed = !report.digest.empty();
  v.intact = v.sealed && computed.chain == report.chain && computed.digest == report.digest;
  v.computed_digest = computed.digest;
  return v;
}

base::Result<std::string, std::string> audit_report_attachment_json(const record::AuditReport& report) {
  auto parsed = base::parse_json(record::audit_report_json(report));
  if (!parsed) return Err{"json: " + parsed.error().text};
  // The JSON library reports text it cannot write, such as invalid UTF-8, by throwing; here that
  // becomes an ordinary error result.
  try {
    return parsed->dump(2);
  } catch (const std::exception& e) {
    return Err{std::string("json: ") + e.what()};
  }
}

base::Result<base::Bytes, std::string> build_audit_pdf(const record::AuditReport& sealed,
                                                       std::shared_ptr<const base::Bytes> font_file, std::uint32_t face,
                                                       std::optional<std::uint32_t> bold_face,
                                                       const IntegrityVerdict& verdict,
                                                       const std::vector<FallbackFiles>& fallbacks) {
  // From here on the pages use the escaped copy. The verdict was reached before on the report as
  // received, and must not be recomputed from this copy, whose strings may differ.
  const record::AuditReport report = shown_report(sealed);
  // Any locale other than exactly "zh" gives the English document.
  const bool chinese = report.locale == "zh";
  const ReportLabels& labels = report_labels(chinese);
  PageLayout layout;
  auto regular = pdf::FontFace::load(font_file, face);
  if (!regular) return Err{std::string(kUnusableFont)};
  layout.regular = *regular;
  if (bold_face) {
    auto bold = pdf::FontFace::load(font_file, *bold_face);
    if (!bold) return Err{std::string(kUnusableFont)};
    layout.bold = *bold;
  } else {
    layout.bold = layout.regular;
  }
  // Bold text falls back on bold faces first, then on regular ones.
  std::vector<std::shared_ptr<const pdf::FontFace>> regular_fallbacks;
  for (const auto& f : fallbacks) {
    if (!f.regular) continue;
    auto regular_face = pdf::FontFace::load(f.regular, 0);
    if (!regular_face) continue;
    layout.regular_fallbacks.push_back(*regular_face);
    // A fallback without a bold file puts its regular face in the bold list. With fallbacks A
    // (bold A2) and B (no bold), the first loop gives A2, B and the next one appends A; B is
    // skipped there because its pointer is already present. A bold file that fails to load is
    // likewise covered by its regular face.
    auto bold_face_of = f.bold ? pdf::FontFace::load(f.bold, 0) : regular_face;
    if (bold_face_of) layout.bold_fallbacks.push_back(*bold_face_of);
  }
  for (const auto& f : layout.regular_fallbacks)
    if (std::find(layout.bold_fallbacks.begin(), layout.bold_fallbacks.end(), f) == layout.bold_fallbacks.end())
      layout.bold_fallbacks.push_back(f);
  // Taken only after the fallback lists are complete. It holds plain pointers to faces that the
  // layout owns, so the layout must outlive it.
  const FaceChain reg = layout.faces(false);

  // Header.
  layout.add(FilledRect{0, 0, kPageWidth, 4, kAccent});
  layout.add(TextRun{"TOVAK REMOTE", kLeft, 50, 8, true, kAccent});
  layout.add(TextRun{std::string(labels[0]), kLeft, 72, 19, true, kInk});
  // The session's id is no word for a person; it travels in the attached report.
  layout.add(TextRun{std::string(labels[15]) + " " + format_local_time(report.generated_at, report.tz_offset_min),
                     kLeft, 88, 8.5, false, kMuted});
  layout.y = 106;

  // Facts.
  const std::size_t flagged = static_cast<std::size_t>(
      std::count_if(report.entries.begin(), report.entries.end(), [](const auto& e) { return !e.flags.empty(); }));
  const std::string cells[6][2] = {
      {std::string(labels[1]),
       report.device_name + " · " + report.device_id + (report.os.empty() ? std::string() : " · " + report.os)},
      {std::string(labels[2]), report.operator_name.empty() ? std::string("\u2014") : report.operator_name},
      {std::string(labels[3]), format_local_time(report.started_at, report.tz_offset_min)},
      {std::string(labels[4]), format_local_time(report.ended_at, report.tz_offset_min)},
      {std::string(labels[5]), format_duration(report.started_at, report.ended_at, chinese)},
      {std::string(labels[6]),
       std::to_string(report.entries.size()) + " · " + std::string(labels[7]) + " " + std::to_string(flagged)},
  };
  for (int row = 0; row < 3; ++row) {
    layout.y += 15;
    for (int col = 0; col < 2; ++col) {
      const auto& cell = cells[row * 2 + col];
      layout.add(TextRun{cell[0], kLeft + 251.5 * col, layout.y, 8, false, kMuted});
      layout.add(TextRun{one_line_text(reg, cell[1], 9, kCellWidth), 110 + 251.5 * col, layout.y, 9, false, kInk});
    }
  }
  layout.y += 16;

  // Severity chip.
  std::size_t high = 0, medium = 0, low = 0;
  for (const auto& e : report.entries) {
    switch (highest_severity(e)) {
      case Severity::High: ++high; break;
      case Severity::Medium: ++medium; break;
      case Severity::Low: ++low; break;
      case Severity::None: break;
    }
  }
  // The worst severity present sets the colour; one high entry outweighs many medium ones, and low
  // entries alone leave the chip green.
  const Rgb chip_tint = high ? kHighTint : medium ? kMediumTint : kGreenTint;
  const Rgb chip_text = high ? kHigh : medium ? kMedium : kGreen;
  layout.add(FilledRect{kLeft, layout.y, kContentWidth, 22, chip_tint});
  const std::string counts =
      chinese
          ? "高 " + std::to_string(high) + " · 中 " + std::to_string(medium) + " · 低 " + std::to_string(low)
          : "High " + std::to_string(high) + " · Medium " + std::to_string(medium) + " · Low " + std::to_string(low);
  layout.add(TextRun{counts, 56, layout.y + 15, 9.5, true, chip_text});
  layout.y += 22;
  if (!verdict.intact) {
    // The failure shows on the first page too, not only in the integrity section.
    layout.y += 6;
    layout.add(FilledRect{kLeft, layout.y, kContentWidth, 22, kHighTint});
    layout.add(TextRun{!verdict.sealed
                           ? not_sealed_text(chinese)
                           : integrity_failed_text(chinese) + (chinese ? "：本报告在密封后被修改。"
                                                                       : ": this report was changed after it "
                                                                         "was sealed."),
                       56, layout.y + 15, 9.5, true, kHigh});
    layout.y += 22;
  }

  // Summary.
  if (report.narrative) {
    const auto& n = *report.narrative;
    layout_heading(layout, labels[8]);
    layout_paragraph(layout, n.text, false, kInk, 9.5);
    layout.y += 4;
    layout_paragraph(layout,
                     n.model + " · " + std::to_string(n.ms) + " ms" + (n.request_id ? " · " + *n.request_id : ""),
                     false, kMuted, 7.5);
  }

  // Flagged operations, then every entry.
  layout_heading(layout, labels[9]);
  if (flagged == 0) layout_paragraph(layout, labels[10], false, kMuted, 9.5);
  // A flagged entry appears twice, here and again in its place in the full timeline.
  for (const auto& e : report.entries)
    if (!e.flags.empty()) layout_timeline_row(layout, e, chinese, report.tz_offset_min);
  layout_heading(layout, labels[11]);
  for (const auto& e : report.entries) layout_timeline_row(layout, e, chinese, report.tz_offset_min);

  layout_integrity(layout, report, verdict, labels, chinese);

  // Render.
  pdf::Document doc;
  // The document's font numbers are collected in the same order as the faces used for measuring:
  // main face, then fallbacks. If the orders differed, characters could be drawn from another font
  // than the one whose widths placed them.
  std::vector<std::size_t> regular_font{doc.add_font(layout.regular)};
  for (const auto& f : layout.regular_fallbacks) regular_font.push_back(doc.add_font(f));
  std::vector<std::size_t> bold_font{doc.add_font(layout.bold)};
  for (const auto& f : layout.bold_fallbacks) bold_font.push_back(doc.add_font(f));
  const std::string digest_head = whole_prefix(report.digest, 16);
  // The footer shows the start of the digest. Fewer than 16 characters, as in a report never
  // sealed, leave only the ellipsis.
  const std::string right =
      (base::utf8_code_points(report.digest).size() < 16 ? std::string() : digest_head) + "\u2026";
  // Footers carry the total number of pages, so they can be drawn only now that the layout is
  // finished.
  const std::size_t count = layout.pages.size();
  for (std::size_t i = 0; i < count; ++i) {
    pdf::Page& page = doc.add_page(kPageWidth, kPageHeight);
    for (const auto& item : layout.pages[i]) draw_layout_item(page, item, regular_font, bold_font);
    draw_layout_item(
        page, TextRun{footer_left(labels, report, i + 1, count, chinese), kLeft, kFooterBaseline, 7.5, false, kMuted},
        regular_font, bold_font);
    // Right-aligned: 549 is the left margin of 46 plus the content width of 503.
    draw_layout_item(page, TextRun{right, 549 - text_width(reg, right, 7.5), kFooterBaseline, 7.5, false, kMuted},
                     regular_font, bold_font);
  }
  doc.set_info({std::string(labels[0]) + " · " + report.device_name, "Tovak Remote",
                "Tovak Remote (" + std::string(pdf::kWriterName) + ")", chinese ? "zh-CN" : "en"});
  // Uses the report as received, not the escaped copy, so the attachment carries the content that
  // the verdict is about.
  auto json = audit_report_attachment_json(sealed);
  if (!json) return Err{json.error()};
  doc.attach({"audit.json", "application/json",
              verdict.intact   ? "Sealed audit report (hash-chained)"
              : verdict.sealed ? "Audit report as received (its hash chain does not match its content)"
                               : "Audit report as received (never sealed)",
              "Source", base::Bytes(json->begin(), json->end())});
  auto bytes = doc.finish();
  if (!bytes) return Err{"pdf: " + bytes.error()};
  return std::move(*bytes);
}

namespace {

// When the session started, as the report's own clock reads it, in a form a
// file name can hold on any system: "2026-12-15 10.14.26".
std::string file_name_time(std::uint64_t started_ms, std::int32_t offset_min) {
  // The first 19 characters are date and time without the offset: "2026-03-04 13:06:07 UTC+08:00"
  // becomes "2026-03-04 13.06.07".
  std::string text = format_local_time(started_ms, offset_min).substr(0, 19);
  std::replace(text.begin(), text.end(), ':', '.');
  return text;
}

// The steps run from cheap checks to lasting effects: a bad argument, a missing font or a refused
// destination returns before the document is built, and nothing is written until it is complete. A
// null destination lets the program choose folder and name.
base::Result<Json, std::string> export_pdf(const AuditPdfEnv& env, const Json& report_json, const Json& dest_json) {
  auto report = record::audit_report_from_json(report_json);
  if (!report) return Err{invalid("report", report.error())};
  std::optional<std::string> dest;
  if (!dest_json.is_null()) {
    if (!dest_json.is_string()) return Err{invalid("dest", "invalid type: expected a string")};
    dest = dest_json.get<std::string>();
  }

  // The seal is checked, never renewed: a report edited after sealing is
  // printed with the failure beside its stored digest.
  IntegrityVerdict verdict = check_integrity(*report);
  // A report that names a recording but has no store to look in is unavailable, not unsigned; the
  // unsigned text would claim that it is not stored with a recording.
  if (report->recording_id && !env.store) {
    verdict.signature = IntegrityVerdict::Signature::Unavailable;
    verdict.signature_detail = std::string(record::kNoRecordingStore);
  } else if (report->recording_id) {
    // The signature is checked against the stored digest, not the recomputed one. It can therefore
    // verify for a report whose content was changed, which layout_integrity words separately.
    auto check = record::check_audit_signature(*env.store, *report->recording_id, report->digest);
    if (!check) {
      verdict.signature = IntegrityVerdict::Signature::Unavailable;
      verdict.signature_detail = check.error().message();
    } else {
      verdict.key_fingerprint = check->key_fingerprint;
      verdict.signature = check->state == record::AuditSignatureState::Verified ? IntegrityVerdict::Signature::Verified
                          : check->state == record::AuditSignatureState::Invalid
                              ? IntegrityVerdict::Signature::Invalid
                              : IntegrityVerdict::Signature::Unsigned;
    }
  }

  // Gives null for a file that cannot be read, so the loops below can pass over it without an
  // error.
  const auto read_shared = [](const std::string& file) -> std::shared_ptr<const base::Bytes> {
    auto text = base::read_file(fs::path(file));
    if (!text) return nullptr;
    return std::make_shared<const base::Bytes>(text->begin(), text->end());
  };
  std::shared_ptr<const base::Bytes> font;
  const FontCandidate* chosen = nullptr;
  // Only reading decides the choice: once a file has been read, a face in it that fails to load
  // ends the export as an unusable font, and later candidates are not tried.
  for (const auto& c : env.fonts) {
    if ((font = read_shared(c.file))) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) return Err{std::string(kNoFont)};
  std::vector<FallbackFiles> fallbacks;
  for (const auto& f : env.fallbacks)
    if (auto regular = read_shared(f.file)) fallbacks.push_back({regular, read_shared(f.bold_file)});

  auto documents =
      env.documents ? env.documents()
                    : record::resolve_user_folder(record::UserFolder::Documents, record::user_dirs_from_environment());
  fs::path target;
  if (dest) {
    // The page names the file; accept it only where exports belong or where
    // the user chose it, so a page cannot overwrite an arbitrary user file.
    target = fs::path(*dest);
    // Either ground is enough. A file chosen in the dialog may lie anywhere, even if the Documents
    // folder is unknown; otherwise the path must be absolute and inside the export folder. Without
    // a dialog callback only the second ground remains.
    const bool chosen_by_user = env.chosen_in_save_dialog && env.chosen_in_save_dialog(target);
    const bool inside =
        documents && target.is_absolute() && record::path_inside(target, *documents / record::kExportFolderName);
    if (!chosen_by_user && !inside) {
      return Err{"Audit reports can only be exported into the folder " +
                 (documents ? record::path_text(*documents / record::kExportFolderName)
                            : std::string(record::kExportFolderName)) +
                 " or to a file chosen in the save dialog."};
    }
  } else if (!documents) {
    // An unknown Documents folder is fatal only here, where the program has to pick the place
    // itself.
    return Err{std::string("unknown path")};
  }

  // Built in memory before any folder or file is made, so a failed build leaves nothing behind.
  auto pdf = build_audit_pdf(*report, font, chosen->face, chosen->bold_face, verdict, fallbacks);
  if (!pdf) return Err{pdf.error()};
  if (dest) {
    // A file the person named is theirs to replace.
    if (auto w = record::write_file_replacing(target, *pdf); !w) return Err{w.error()};
    return Json(record::path_text(target));
  }
  // The folder is known at this point, since the branch above returned when it was not. An
  // existing export folder is no error.
  const fs::path folder = *documents / record::kExportFolderName;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err{ec.message()};
  // A name the program makes: the report of another session that started in
  // the same second, or an earlier export of this one, is kept.
  auto made = record::write_file_next_free(folder,
                                           "Audit " + record::sanitize_report_name(report->device_name) + " " +
                                               file_name_time(report->started_at, report->tz_offset_min) + ".pdf",
                                           *pdf);
  if (!made) return Err{made.error()};
  // The answer is the path really written, which may differ from the proposed name when that was
  // taken.
  return Json(record::path_text(*made));
}

}  // namespace

base::Result<Json, std::string> audit_export_pdf_command(const AuditPdfEnv& env, const Json& report_json,
                                                         const Json& dest_json) {
  // The work sits in its own function so that the report, fonts and PDF bytes it holds are already
  // destroyed when the heap is trimmed. Only the answer is still alive then.
  auto answer = export_pdf(env, report_json, dest_json);
  // A long report's export is built of many small blocks; once they are
  // freed the allocator keeps them for reuse, and the program would stay
  // that large. Hand them back to the system.
  ::malloc_trim(0);
  return answer;
}

}  // namespace tr::auditpdf
