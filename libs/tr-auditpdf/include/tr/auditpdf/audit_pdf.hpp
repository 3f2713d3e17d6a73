#pragma once
// The printable audit document: a sealed audit report laid out on A4 pages
// in English or Chinese, its text drawn with one CJK-capable system font and,
// for the characters that font lacks, fallback fonts of other scripts; the
// report attached as "audit.json". The seal is checked before anything
// is drawn; a report that fails the check is printed with the failure beside
// its stored digest, never re-sealed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/bytes.hpp"
#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/record/audit.hpp"
#include "tr/record/library.hpp"
#include "tr/record/store.hpp"

namespace tr::auditpdf {

inline constexpr std::string_view kNoFont = "No CJK-capable system font found for the PDF.";
inline constexpr std::string_view kUnusableFont = "unusable font";
inline constexpr std::string_view kIntegrityFailed = "integrity check FAILED";

// A system font to try: the file, the face inside it, and the face used for
// bold text when the file has one.
struct FontCandidate {
  std::string file;
  std::uint32_t face = 0;
  std::optional<std::uint32_t> bold_face;
};
// Debian's CJK fonts (fonts-noto-cjk, fonts-wqy-microhei), in order.
extern const std::vector<FontCandidate> kFontCandidates;

// A font for what the CJK font cannot draw (Hebrew, Arabic, Armenian,
// Georgian, Indic scripts, Thai, Ethiopic...): a file for regular text and
// one for bold text.
struct FallbackFont {
  std::string file;
  std::string bold_file;
};
// Debian's fonts-dejavu-core and fonts-freefont-ttf, in order; files that
// cannot be read or hold no usable face are passed over.
extern const std::vector<FallbackFont> kFallbackFonts;

// A fallback's bytes as read: regular and bold (none: the regular face).
struct FallbackFiles {
  std::shared_ptr<const base::Bytes> regular;
  std::shared_ptr<const base::Bytes> bold;
};

// What the export found out about the report's seal.
struct IntegrityVerdict {
  bool sealed = true;           // the report carries a digest (a sealed report always does)
  bool intact = true;           // sealed, and chain and digest recomputed match the stored ones
  std::string computed_digest;  // the recomputed digest
  enum class Signature : std::uint8_t { Verified, Unsigned, Invalid, Unavailable };
  Signature signature = Signature::Unsigned;
  std::string key_fingerprint;   // hex SHA-256 of the device key, when signed
  std::string signature_detail;  // why the signature could not be checked
};
// Recomputes the chain; the signature part is left for the caller.
IntegrityVerdict check_integrity(const record::AuditReport& report);

// The attachment: the report as two-space indented JSON, keys in record order.
base::Result<std::string, std::string> audit_report_attachment_json(const record::AuditReport& report);

// The whole document, in memory. Errors: "unusable font", "pdf: …", "json: …".
base::Result<base::Bytes, std::string> build_audit_pdf(const record::AuditReport& report,
                                                       std::shared_ptr<const base::Bytes> font_file, std::uint32_t face,
                                                       std::optional<std::uint32_t> bold_face,
                                                       const IntegrityVerdict& verdict,
                                                       const std::vector<FallbackFiles>& fallbacks = {});

struct AuditPdfEnv {
  const record::RecordingStore* store = nullptr;  // for the device-key signature; null: none
  std::vector<FontCandidate> fonts = kFontCandidates;
  std::vector<FallbackFont> fallbacks = kFallbackFonts;
  // The user's Documents folder.
  std::function<base::Result<std::filesystem::path, std::string>()> documents;
  // True for a file the user chose in the shell's save dialog.
  std::function<bool(const std::filesystem::path&)> chosen_in_save_dialog;
};

// audit_export_pdf: checks the seal, finds the font, builds the document and
// writes it to `dest` (only inside Documents/"Tovak Remote" or where the save
// dialog chose) or to "Audit <device> <seconds>.pdf" in that folder. Answers
// the written file's path.
base::Result<base::Json, std::string> audit_export_pdf_command(const AuditPdfEnv& env, const base::Json& report,
                                                               const base::Json& dest);

}  // namespace tr::auditpdf
