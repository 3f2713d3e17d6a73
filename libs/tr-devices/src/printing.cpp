/*
 * Talks to the print system through the lpstat and lp programs. For listing, scan_printers runs
 * lpstat up to three times and parse_printers merges the texts. For printing, submit_print_job has
 * lp_arguments build the command line, runs lp with the document on standard input and reads the
 * job id from its reply. Text from these programs goes through utf8_lossy before it is parsed or
 * returned. No state is kept between calls; a timeout is told apart from other failures by its
 * error text.
 */
#include "tr/devices/printing.hpp"

#include <algorithm>

#include "tr/base/text.hpp"
#include "tr/base/utf8.hpp"
#include "tr/devices/program_run.hpp"

namespace tr::devices {
namespace {

using base::Err;
using base::Json;

constexpr std::string_view kTestPage =
    "Tovak Remote test page\n\xE8\xBF\x9C\xE7\xA8\x8B\xE6\x89\x93\xE5\x8D\xB0\xE6\xB5\x8B\xE8\xAF\x95\xE9\xA1\xB5\n\n"
    "If you can read this, remote printing to this printer works.\n";

// Lines end at "\n"; a "\r" before it is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Text after the last newline still counts as a line, but a final newline adds no empty one:
    // "a\nb" and "a\nb\n" both give two lines.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Its output; none when it could not start, and `silent` set when it did not finish in time.
std::optional<std::string> lpstat(const PrintTools& tools, std::vector<std::string> args, bool& silent) {
  auto run = run_program(tools.lpstat, args, {}, tools.limit);
  if (!run) {
    // The timeout is recognised by comparing whole texts, so run_program must keep building that
    // error with did_not_finish_text. The flag is sticky: a later run that works does not clear
    // it.
    silent = silent || run.error() == did_not_finish_text(tools.lpstat, tools.limit);
    return std::nullopt;
  }
  // The exit status is ignored; whatever was printed is used.
  return base::utf8_lossy(run->out);
}

}  // namespace

const char* print_job_state_name(PrintJobState state) {
  switch (state) {
    case PrintJobState::Received: return "received";
    case PrintJobState::Printing: return "printing";
    case PrintJobState::Done: return "done";
    case PrintJobState::Failed: return "failed";
    case PrintJobState::Rejected: return "rejected";
    case PrintJobState::Canceled: return "canceled";
  }
  return "received";
}

std::string_view test_page() { return kTestPage; }

PrintSpec test_page_spec() {
  PrintSpec spec;
  spec.format = "text/plain";
  spec.title = "Tovak Remote test page";
  // Taken from the page itself, so that the two cannot drift apart.
  spec.size = kTestPage.size();
  spec.copies = 1;
  return spec;
}

// Accepts visible ASCII without "#" and "/". The name becomes the argument after -d, so a leading
// dash is refused, as it could be read as an option. The cast matters where char is signed: bytes
// of 0x80 and up would otherwise be negative.
bool valid_printer_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxPrinterName || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E && c != '#' && c != '/';
  });
}

// Takes what follows the last ": ", so "system default destination: Lab" gives "Lab". The sentence
// "no system default destination" has no such mark, stays whole and is turned down for the blanks
// inside it.
std::optional<std::string> default_printer_from(std::string_view lpstat_d) {
  const std::string text = base::utf8_lossy(lpstat_d);
  std::string_view rest = text;
  if (const std::size_t at = rest.rfind(": "); at != std::string_view::npos) rest = rest.substr(at + 2);
  const std::string_view name = base::trim_unicode_space(rest);
  if (name.empty()) return std::nullopt;
  // Any Unicode white space inside, not only ASCII blanks.
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The tail from i gets shorter when trimmed if white space starts at i. The end was trimmed
    // before, so a change means a blank inside the name.
    if (base::trim_unicode_space(name.substr(i)).size() != name.size() - i) return std::nullopt;
  }
  return std::string(name);
}

std::vector<PrinterEntry> parse_printers(std::string_view lpstat_e, std::string_view lpstat_d,
                                         std::optional<std::string_view> lpstat_lp) {
  const std::optional<std::string> def = default_printer_from(lpstat_d);
  std::vector<PrinterEntry> printers;
  const std::string e_text = base::utf8_lossy(lpstat_e);
  for (std::string_view line : split_lines(e_text)) {
    const std::string_view name = base::trim_unicode_space(line);
    // A line that could not be passed to lp later is left out of the list.
    if (!valid_printer_name(name)) continue;
    printers.push_back(PrinterEntry{std::string(name), {}, def && *def == name});
  }
  if (!lpstat_lp) return printers;
  const std::string lp_text = base::utf8_lossy(*lpstat_lp);
  // The printer whose block is being read. It is also set for printers missing from the list, so
  // that their description is not given to the printer before them.
  std::optional<std::string> current;
  for (std::string_view line : split_lines(lp_text)) {
    if (line.size() > 7 && line.starts_with("printer ")) {
      std::string_view rest = line.substr(8);
      const std::size_t start = std::find_if_not(rest.begin(), rest.end(), is_blank) - rest.begin();
      rest.remove_prefix(start);
      const std::size_t end = std::find_if(rest.begin(), rest.end(), is_blank) - rest.begin();
      current = rest.empty() ? std::nullopt : std::optional<std::string>(std::string(rest.substr(0, end)));
      continue;
    }
    const std::string_view trimmed = base::trim_unicode_space(line);
    if (trimmed.size() > 12 && trimmed.starts_with("Description: ") && current && !printers.empty()) {
      for (PrinterEntry& p : printers) {
        if (p.name == *current) {
          // 13 is the length of "Description: ". A line with an empty description loses its last
          // blank in the trim above, no longer matches and leaves the field empty.
          p.description = std::string(base::trim_unicode_space(trimmed.substr(13)));
          break;
        }
      }
    }
  }
  return printers;
}

// The list needs both -e and -d: if either gives nothing, the scan ends with no printers. A failed
// -l -p costs just the descriptions. The second field is false if a run timed out, and stays true
// when lpstat could not be started.
PrinterScan scan_printers(const PrintTools& tools) {
  bool silent = false;
  const auto e = lpstat(tools, {"-e"}, silent);
  if (!e) return {{}, !silent};
  const auto d = lpstat(tools, {"-d"}, silent);
  if (!d) return {{}, !silent};
  const auto lp = lpstat(tools, {"-l", "-p"}, silent);
  return {parse_printers(*e, *d, lp ? std::optional<std::string_view>(*lp) : std::nullopt), !silent};
}

std::vector<PrinterEntry> list_printers(const PrintTools& tools) { return scan_printers(tools).printers; }

// Whole seconds, rounded down: a limit of 1500 ms reads as 1 s.
std::string print_system_silent_text(const PrintTools& tools) {
  return "The print system did not answer within " + std::to_string(tools.limit.count() / 1000) + " s.";
}

std::vector<std::string> build_lp_options(const PrintSpec& spec) {
  std::vector<std::string> args;
  // Zero becomes one copy, and a count above kMaxCopies is cut to it.
  const std::uint16_t copies = std::clamp<std::uint16_t>(spec.copies, 1, kMaxCopies);
  args.insert(args.end(), {"-n", std::to_string(copies)});
  args.insert(args.end(), {"-o", (spec.flags & kPrintTwoSided) ? "sides=two-sided-long-edge" : "sides=one-sided"});
  if (spec.flags & kPrintLandscape) args.insert(args.end(), {"-o", "orientation-requested=4"});
  // One character outside this set drops the whole option: "A 4" is not passed on as "A4" or "A".
  const bool media_ok = !spec.media.empty() && std::all_of(spec.media.begin(), spec.media.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
  if (media_ok) args.insert(args.end(), {"-o", "media=" + spec.media});
  if (!(spec.flags & kPrintColour)) args.insert(args.end(), {"-o", "print-color-mode=monochrome"});
  return args;
}

// Drops control characters and cuts by characters, not bytes, so a sequence of several bytes is
// kept or left out whole. Dropped characters do not count towards the limit.
std::string lp_title(std::string_view title) {
  const std::string text = base::utf8_lossy(title);
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size() && characters < kMaxTitleCharacters;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = lead;
    // Two-byte sequences are the only longer ones that can hold a control: C2 85 decodes to (2 <<
    // 6) | 5 = 0x85. For three and four bytes cp stays the lead byte, 0xE0 or more, which passes
    // the test below. Reading i + 1 relies on utf8_lossy having left whole sequences.
    if (len == 2) cp = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      out.append(text, i, len);
      ++characters;
    }
    i += len;
  }
  return out.empty() ? kDefaultPrintTitle : out;
}

// Without a printer there is no -d, and lp chooses the destination itself. A bad name fails here,
// before any program is started.
base::Result<std::vector<std::string>, std::string> lp_arguments(const std::optional<std::string>& printer,
                                                                 const PrintSpec& spec) {
  std::vector<std::string> args;
  if (printer) {
    if (!valid_printer_name(*printer)) return Err{std::string(kInvalidPrinterText)};
    args.insert(args.end(), {"-d", *printer});
  }
  args.insert(args.end(), {"-t", lp_title(spec.title)});
  for (std::string& o : build_lp_options(spec)) args.push_back(std::move(o));
  // "--" ends the options and "-" makes lp read the document from standard input.
  args.insert(args.end(), {"-o", "document-format=" + spec.format, "--", "-"});
  return args;
}

// Returns the fourth word: "request id is Office-12 (1 file(s))" gives "Office-12". With fewer
// words the id is empty.
std::string job_id_from(std::string_view lp_output) {
  const std::string text = base::utf8_lossy(lp_output);
  std::string_view rest = text;
  for (int word = 0; word < 4; ++word) {
    const std::size_t start = std::find_if_not(rest.begin(), rest.end(), is_blank) - rest.begin();
    rest.remove_prefix(start);
    if (rest.empty()) return {};
    const std::size_t end = std::find_if(rest.begin(), rest.end(), is_blank) - rest.begin();
    if (word == 3) return std::string(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return {};
}

// Success may carry an empty id and failure an empty text, as when lp exits with 2 and prints
// nothing. Callers must therefore test the result itself, not the string.
base::Result<std::string, std::string> submit_print_job(const PrintTools& tools,
                                                        const std::optional<std::string>& printer,
                                                        const PrintSpec& spec, std::string_view document) {
  auto args = lp_arguments(printer, spec);
  if (!args) return Err{std::move(args.error())};
  auto run = run_program(tools.lp, *args, document, tools.limit);
  if (!run) return Err{std::move(run.error())};
  // An end by a signal is -1 and so counts as a failure too.
  if (run->exit_status == 0) return job_id_from(run->out);
  return Err{std::string(base::trim_unicode_space(base::utf8_lossy(run->err)))};
}

base::Result<std::string, std::string> print_test_page(const PrintTools& tools,
                                                       const std::optional<std::string>& printer) {
  return submit_print_job(tools, printer, test_page_spec(), test_page());
}

Json printers_json(const std::vector<PrinterEntry>& printers) {
  Json list = Json::array();
  for (const PrinterEntry& p : printers) {
    Json j = Json::object();
    j["name"] = p.name;
    j["description"] = p.description;
    j["isDefault"] = p.is_default;
    list.push_back(std::move(j));
  }
  return list;
}

Json print_jobs_json(const std::vector<PrintJob>& jobs) {
  Json list = Json::array();
  for (const PrintJob& job : jobs) {
    Json j = Json::object();
    j["id"] = job.id;
    j["title"] = job.title;
    j["bytes"] = job.bytes;
    j["copies"] = job.copies;
    j["format"] = job.format;
    j["state"] = print_job_state_name(job.state);
    j["message"] = job.message;
    j["at"] = job.at;
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace tr::devices
