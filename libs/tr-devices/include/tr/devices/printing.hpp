#pragma once
// Local printing through the CUPS command-line tools: printers from lpstat,
// jobs handed to lp with an argument vector ("--" before the document, which
// comes on standard input) and printer names checked before anything runs.
// The tools are called by absolute path, never looked up on $PATH.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"

namespace tr::devices {

inline constexpr const char* kInvalidPrinterText = "invalid printer name";
inline constexpr const char* kDefaultPrintTitle = "Tovak Remote print";
inline constexpr std::size_t kMaxPrinterName = 127;
inline constexpr std::size_t kMaxTitleCharacters = 200;
inline constexpr std::uint16_t kMaxCopies = 999;

// PrintSpec flags.
inline constexpr std::uint16_t kPrintTwoSided = 1u << 0;
inline constexpr std::uint16_t kPrintColour = 1u << 1;
inline constexpr std::uint16_t kPrintLandscape = 1u << 2;

struct PrinterEntry {
  std::string name;
  std::string description;
  bool is_default = false;
  bool operator==(const PrinterEntry&) const = default;
};

enum class PrintJobState : std::uint8_t { Received = 1, Printing, Done, Failed, Rejected, Canceled };
const char* print_job_state_name(PrintJobState state);

struct PrintJob {
  std::uint64_t id = 0;
  std::string title;
  std::uint64_t bytes = 0;
  std::uint16_t copies = 1;
  std::string format;
  PrintJobState state = PrintJobState::Received;
  std::string message;
  std::uint64_t at = 0;
};

struct PrintSpec {
  std::string format;
  std::string title;
  std::string media;
  std::uint64_t size = 0;
  std::uint16_t copies = 1;
  std::uint16_t flags = 0;
};

// Remote printing's switch and chosen printer; nothing adds jobs yet.
struct PrintState {
  std::mutex lock;
  std::vector<PrintJob> jobs;
  std::optional<std::string> printer;
  bool enabled = false;
};

struct PrintTools {
  std::string lpstat = "/usr/bin/lpstat";
  std::string lp = "/usr/bin/lp";
  // A hung print system must not hold the command for ever.
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

// The test page: 107 bytes of UTF-8.
std::string_view test_page();
PrintSpec test_page_spec();

// 1 to 127 bytes of 0x21..0x7E other than "#" and "/", not starting with "-".
bool valid_printer_name(std::string_view name);

// The default destination from `lpstat -d` output: the text after the last
// ": ", trimmed; none when empty or when it holds a blank.
std::optional<std::string> default_printer_from(std::string_view lpstat_d);
// Printers from `lpstat -e`, the default from `lpstat -d` and descriptions
// from `lpstat -l -p` (none when that run could not start).
std::vector<PrinterEntry> parse_printers(std::string_view lpstat_e, std::string_view lpstat_d,
                                         std::optional<std::string_view> lpstat_lp);
std::vector<PrinterEntry> list_printers(const PrintTools& tools);
// The printers, and whether the print system answered: an lpstat run that
// outlived the limit is a print system that did not answer, not one
// without printers.
struct PrinterScan {
  std::vector<PrinterEntry> printers;
  bool answered = true;
};
PrinterScan scan_printers(const PrintTools& tools);
// "The print system did not answer within 60 s." for the tools' limit.
std::string print_system_silent_text(const PrintTools& tools);

std::vector<std::string> build_lp_options(const PrintSpec& spec);
// Control characters (below U+0020, U+007F..U+009F) removed, cut after 200
// characters; "Tovak Remote print" when nothing is left.
std::string lp_title(std::string_view title);
// The arguments after "lp"; fails with "invalid printer name".
base::Result<std::vector<std::string>, std::string> lp_arguments(const std::optional<std::string>& printer,
                                                                 const PrintSpec& spec);
// The fourth word of lp's answer ("request id is Q-12 (1 file(s))"), or "".
std::string job_id_from(std::string_view lp_output);

// Hands `document` to lp; answers the job id lp reported, possibly empty.
base::Result<std::string, std::string> submit_print_job(const PrintTools& tools,
                                                        const std::optional<std::string>& printer,
                                                        const PrintSpec& spec, std::string_view document);
base::Result<std::string, std::string> print_test_page(const PrintTools& tools,
                                                       const std::optional<std::string>& printer);

base::Json printers_json(const std::vector<PrinterEntry>& printers);
base::Json print_jobs_json(const std::vector<PrintJob>& jobs);

}  // namespace tr::devices
