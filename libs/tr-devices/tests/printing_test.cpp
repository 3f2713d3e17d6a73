// Printing: printer names, lpstat output, lp arguments, and whole runs
// against stub lpstat and lp programs that record what they were given.

#include "tr/devices/printing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tr/devices/devices_commands.hpp"
#include "tr/testsupport/scoped.hpp"

namespace tr::devices {
namespace {

using testsupport::TempDir;

// The length limit lies between the 127 and 128 byte cases. The accented name fails on its two
// last bytes, which are above 0x7E, and "del\x7F" on the first value past the range.
TEST(PrinterName, Validity) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"Office_Laser", true},
      {"HP-LaserJet.4", true},
      {"a", true},
      {std::string(127, 'p'), true},
      {std::string(128, 'p'), false},
      {"", false},
      {"-d", false},
      {"with space", false},
      {"a/b", false},
      {"a#b", false},
      {"tab\there", false},
      {"caf\xC3\xA9", false},
      {"del\x7F", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_printer_name(c.name), c.valid) << c.name;
}

// With several ": " marks the last one counts, so "a: b: Lab" gives "Lab". A bare "Office" is
// taken whole. The last case holds a no-break space, which the check for Unicode white space must
// catch.
TEST(LpstatOutput, DefaultPrinter) {
  struct Case {
    const char* out;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"system default destination: Office\n", "Office"},
      {"system default destination: a: b: Lab \r\n", "Lab"},
      {"no system default destination\n", std::nullopt},
      {"system default destination: \n", std::nullopt},
      {"", std::nullopt},
      {"Office", "Office"},
      {"x: two words", std::nullopt},
      {"x: nb\xC2\xA0sp", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(default_printer_from(c.out), c.name) << c.out;
}

TEST(LpstatOutput, Printers) {
  // Only Office, Lab and Home can survive: the other lines begin with a dash, hold a slash, hash
  // or blank, are empty, or are 128 bytes long. Office also checks that blanks and a "\r" are
  // trimmed.
  const std::string e = "  Office  \r\nLab\n-bad\nsl/ash\nha#sh\nwith blank\n\n" + std::string(128, 'x') + "\nHome\n";
  const std::string d = "system default destination: Lab\n";
  // A description ahead of the first printer line has no owner, and one under the unlisted printer
  // must not land on Office. Lab has an empty description, and Home has no block at all.
  const std::string lp =
      "Description: before any printer\n"
      "printer Office is idle.  enabled since Mon\n"
      "\tForm mounted:\n"
      "\tDescription:   Second floor laser  \n"
      "printer Unknown is idle.\n"
      "\tDescription: not listed\n"
      "printer Lab disabled since Tue -\n"
      "\tDescription: \n";
  // The order is that of the -e text; the other two texts add to entries but do not create any.
  const std::vector<PrinterEntry> expected = {
      {"Office", "Second floor laser", false}, {"Lab", "", true}, {"Home", "", false}};
  EXPECT_EQ(parse_printers(e, d, lp), expected);

  const std::vector<PrinterEntry> without_descriptions = {
      {"Office", "", false}, {"Lab", "", true}, {"Home", "", false}};
  EXPECT_EQ(parse_printers(e, d, std::nullopt), without_descriptions);
  // No default set: lpstat -d prints a sentence with blanks, so none is marked.
  EXPECT_EQ(parse_printers("Lab\n", "no system default destination\n", std::nullopt),
            (std::vector<PrinterEntry>{{"Lab", "", false}}));
}

// Each expected vector fixes the order of the options as well as their values. Copies of 0 and
// 5000 meet the two ends of the clamp, 1 and 999. A refused medium leaves out its "-o" too, so no
// option is left without a value.
TEST(LpOptions, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::uint16_t copies, flags;
    std::string media;
    V expected;
  };
  const Case cases[] = {
      {"copies 0 print once", 0, 0, "", {"-n", "1", "-o", "sides=one-sided", "-o", "print-color-mode=monochrome"}},
      {"copies capped", 5000, kPrintColour, "", {"-n", "999", "-o", "sides=one-sided"}},
      {"two-sided landscape colour A4",
       2,
       kPrintTwoSided | kPrintLandscape | kPrintColour,
       "iso_a4_210x297mm",
       {"-n", "2", "-o", "sides=two-sided-long-edge", "-o", "orientation-requested=4", "-o", "media=iso_a4_210x297mm"}},
      {"media with a semicolon is dropped", 1, kPrintColour, "A4;rm", {"-n", "1", "-o", "sides=one-sided"}},
      {"media with a blank is dropped", 1, kPrintColour, "A 4", {"-n", "1", "-o", "sides=one-sided"}},
      {"media with an equals sign is dropped", 1, kPrintColour, "a=b", {"-n", "1", "-o", "sides=one-sided"}},
  };
  for (const Case& c : cases) {
    // A fresh spec for each case, so no flag or medium carries over from the one before.
    PrintSpec spec;
    spec.copies = c.copies;
    spec.flags = c.flags;
    spec.media = c.media;
    EXPECT_EQ(build_lp_options(spec), c.expected) << c.what;
  }
}

// Covers the removal of controls, the fallback title, the length limit and the repair of broken
// UTF-8.
TEST(LpTitle, Cases) {
  struct Case {
    std::string title, expected;
  };
  // 300 characters of three bytes are 900 bytes; the expected cut is 200 characters or 600 bytes,
  // which shows that the limit counts characters.
  std::string long_title;
  for (int i = 0; i < 300; ++i) long_title += "\xE2\x82\xAC";  // three bytes each
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "\xE2\x82\xAC";
  // C2 85 and C2 9F are control characters and go, while C2 A0, the first value past that range,
  // stays. In the last case the lone FF byte becomes the replacement character EF BF BD.
  const Case cases[] = {
      {"Report", "Report"},
      {"\x01\x02\n\t\x1B", "Tovak Remote print"},
      {"", "Tovak Remote print"},
      {"Line\nbreak\x7F and C1 \xC2\x85\xC2\x9F kept \xC2\xA0 nbsp", "Linebreak and C1  kept \xC2\xA0 nbsp"},
      {long_title, cut},
      {"bad \xFF utf8", "bad \xEF\xBF\xBD utf8"},
  };
  for (const Case& c : cases) EXPECT_EQ(lp_title(c.title), c.expected) << c.title;
}

TEST(LpArguments, TestPage) {
  // Pins the length in bytes; a change to the page's text has to change this number too.
  EXPECT_EQ(test_page().size(), 107u);
  auto with = lp_arguments(std::string("Office"), test_page_spec());
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, (std::vector<std::string>{"-d", "Office", "-t", "Tovak Remote test page", "-n", "1", "-o",
                                             "sides=one-sided", "-o", "print-color-mode=monochrome", "-o",
                                             "document-format=text/plain", "--", "-"}));
  auto without = lp_arguments(std::nullopt, test_page_spec());
  ASSERT_TRUE(without);
  // Without a printer the -d pair is missing, so the title option comes first.
  EXPECT_EQ(without->front(), "-t");
  // The name is refused while the arguments are built, so this check needs no stub program.
  auto bad = lp_arguments(std::string("-oops"), test_page_spec());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid printer name");
}

// Tabs and runs of blanks separate words just as single blanks do, and three words are one too few
// for an id.
TEST(LpOutput, JobId) {
  EXPECT_EQ(job_id_from("request id is Office-12 (1 file(s))\n"), "Office-12");
  EXPECT_EQ(job_id_from("  request\tid   is  Q-1"), "Q-1");
  EXPECT_EQ(job_id_from("request id is"), "");
  EXPECT_EQ(job_id_from(""), "");
}

// Stub lpstat and lp in a folder of their own: each records its arguments
// (one per line) and its standard input next to itself.
class StubTools : public ::testing::Test {
 protected:
  // Writes a shell script that finds its own folder from $0 and records there. Arguments are
  // appended, with "---" after each run, so several runs can be told apart; standard input is
  // overwritten. The body comes last and so decides the exit status. With read_input false the
  // script leaves its input unread.
  void write_stub(const std::string& name, const std::string& body, bool read_input = true) {
    const auto path = dir.path() / name;
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    // Starting a script that is still open for writing can fail with "Text file busy".
    std::ofstream(path) << "#!/bin/sh\n"
                        << "d=$(dirname \"$0\")\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$d/" << name << ".argv\"\n"
                        << "echo --- >> \"$d/" << name << ".argv\"\n"
                        << (read_input ? "cat > \"$d/" + name + ".stdin\"\n" : "") << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // Gives an empty string when the stub did not run and there is no file.
  std::string recorded(const std::string& file) const {
    std::ifstream in(dir.path() / file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  PrintTools tools() const {
    PrintTools t;
    t.lpstat = (dir.path() / "lpstat").string();
    t.lp = (dir.path() / "lp").string();
    // Far more than a stub that answers needs; the tests of the timeout set 1 s instead.
    t.limit = std::chrono::seconds(20);
    return t;
  }
  // The framework builds a new fixture for each test, so recordings do not mix between tests.
  TempDir dir{"tr-print"};
};

TEST_F(StubTools, ListsPrintersFromThreeLpstatRuns) {
  // The stub exits with 1 after each answer, while the list is still expected in full.
  write_stub("lpstat",
             "case \"$1\" in\n"
             "  -e) printf 'Office\\nLab\\n' ;;\n"
             "  -d) echo 'system default destination: Lab' ;;\n"
             "  -l) printf 'printer Office is idle.\\n\\tDescription: Laser\\n' ;;\n"
             "esac\nexit 1");
  const std::vector<PrinterEntry> expected = {{"Office", "Laser", false}, {"Lab", "", true}};
  EXPECT_EQ(list_printers(tools()), expected) << "the exit status is not looked at";
  // Also fixes the order of the runs and shows that -l and -p go into one run.
  EXPECT_EQ(recorded("lpstat.argv"), "-e\n---\n-d\n---\n-l\n-p\n---\n");
}

TEST_F(StubTools, NoPrintSystemIsAnEmptyList) {
  // No stub was written, so starting lpstat fails at once, and that error is not the timeout text.
  const PrinterScan scan = scan_printers(tools());
  EXPECT_TRUE(scan.printers.empty());
  EXPECT_TRUE(scan.answered) << "no lpstat to start is no print system, not a silent one";
}

TEST_F(StubTools, APrintSystemThatDoesNotAnswerIsSaidSo) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<PrinterEntry> printers;
  };
  // In the first case the scan ends at -e and has no printers. In the second -e and -d return in
  // time, so Office is kept without a description and the timeout is still reported. The exec puts
  // sleep in the shell's place, so the kill at the limit ends the sleeper itself.
  const Case cases[] = {
      {"lpstat -e hangs", "exec sleep 30", {}},
      {"only the descriptions hang",
       "case \"$1\" in -e) echo Office ;; -l) exec sleep 30 ;; esac; true",
       {{"Office", "", false}}},
  };
  for (const auto& c : cases) {
    write_stub("lpstat", c.body);
    DevicesEnv env;
    env.tools = tools();
    env.tools.limit = std::chrono::seconds(1);
    // An empty probe keeps the result independent of the cameras of the computer that runs the
    // test.
    env.video_nodes = [] { return std::vector<VideoNode>{}; };
    auto status = run_devices_command(env, "devices_status", {});
    ASSERT_TRUE(status) << c.what;
    EXPECT_EQ((*status)["printSystem"], "The print system did not answer within 1 s.") << c.what;
    EXPECT_EQ((*status)["printers"], printers_json(c.printers)) << c.what;
  }
}

TEST_F(StubTools, TestPageGoesToLpOnStandardInput) {
  write_stub("lp", "echo 'request id is Lab-7 (1 file(s))'");
  auto job = print_test_page(tools(), std::string("Lab"));
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(*job, "Lab-7");
  EXPECT_EQ(recorded("lp.argv"),
            "-d\nLab\n-t\nTovak Remote test page\n-n\n1\n-o\nsides=one-sided\n-o\nprint-color-mode=monochrome\n-o\n"
            "document-format=text/plain\n--\n-\n---\n");
  // The page must arrive byte for byte, including its part outside ASCII.
  EXPECT_EQ(recorded("lp.stdin"), test_page());
}

TEST_F(StubTools, LpFailures) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> printer;
    std::string text;
    bool started;
  };
  // The silent failure has an empty text and must still be an error. The refused name would have
  // met a stub that succeeds, so an error there can come only from the check before the start.
  const Case cases[] = {
      {"lp refuses: its trimmed error", "echo '  lp: The printer or class does not exist.  ' >&2; exit 1", "Nope",
       "lp: The printer or class does not exist.", true},
      {"lp fails silently", "exit 2", std::nullopt, "", true},
      {"printer name that begins with a dash starts nothing", "exit 0", "-oops", "invalid printer name", false},
  };
  for (const Case& c : cases) {
    // The stub appends to this file, so one left by an earlier case would make `started` look
    // true.
    std::filesystem::remove(dir.path() / "lp.argv");
    write_stub("lp", c.body);
    auto job = print_test_page(tools(), c.printer);
    ASSERT_FALSE(job) << c.what;
    EXPECT_EQ(job.error(), c.text) << c.what;
    EXPECT_EQ(std::filesystem::exists(dir.path() / "lp.argv"), c.started) << c.what;
  }
  PrintTools missing = tools();
  // The text comes from the code posix_spawn returns, in the form errno_text gives it.
  missing.lp = (dir.path() / "absent").string();
  auto job = print_test_page(missing, std::nullopt);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "No such file or directory (os error 2)");
}

TEST_F(StubTools, LpThatStopsReading) {
  // Larger than any socket buffer, so the writer meets the closed end.
  const std::string document(8 << 20, 'x');
  PrintSpec spec = test_page_spec();
  // This stub exits without reading, so the send fails; as it also exits with 1, run_program
  // returns its output and the text on standard error becomes the message.
  write_stub("lp", "echo 'lp: gone' >&2; exit 1", false);
  auto refused = submit_print_job(tools(), std::nullopt, spec, document);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "lp: gone") << "its own complaint tells more than the broken pipe";
  // The same broken send, but with exit status 0: there is no complaint to prefer, so the write
  // error is returned.
  write_stub("lp", "exit 0", false);
  auto lost = submit_print_job(tools(), std::nullopt, spec, document);
  ASSERT_FALSE(lost) << "a document not taken whole is not reported as printed";
  EXPECT_EQ(lost.error(), "Broken pipe (os error 32)");
}

TEST_F(StubTools, HungLpIsStoppedAtTheLimit) {
  // The stub prints nothing and leaves its input unread; the run ends because the limit passes.
  write_stub("lp", "exec sleep 30", false);
  PrintTools t = tools();
  t.limit = std::chrono::seconds(1);
  auto job = print_test_page(t, std::nullopt);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), t.lp + " did not finish within 1 s");
}

// The steps share one env and build on each other: what devices_set_print stores is what the next
// status shows, so their order matters.
TEST_F(StubTools, Commands) {
  // Prints a name for -e and nothing for -d, so the expected list has no default printer. The
  // closing "true" gives exit status 0 for the other runs as well.
  write_stub("lpstat", "[ \"$1\" = -e ] && echo Office; true");
  DevicesEnv env;
  env.tools = tools();
  env.video_nodes = [] {
    // Both nodes share a bus and the second does not capture, so one camera is expected. Its
    // capture node is not accessible, which makes the permission "denied".
    return std::vector<VideoNode>{{"/dev/video0", "usb-1", "Webcam", true, false},
                                  {"/dev/video1", "usb-1", "Webcam", false, false}};
  };
  auto status = run_devices_command(env, "devices_status", {});
  ASSERT_TRUE(status);
  // Compares the whole text, so the order of the keys counts: the three added by the command
  // follow those from devices_status_json.
  EXPECT_EQ(base::dump_json(*status),
            R"({"demo":false,"printers":[{"name":"Office","description":"","isDefault":false}],)"
            R"("cameras":[{"id":"usb-1","name":"Webcam"}],"cameraPermission":"denied","hostCameraBlocked":")" +
                std::string(kCameraHint) +
                R"(","hostPrinterInstalled":false,"printSystem":null,"printEnabled":false,"printer":null})")
      << "remote printing starts off with no printer chosen";

  auto set = run_devices_command(env, "devices_set_print", {true, "Office"});
  ASSERT_TRUE(set);
  EXPECT_TRUE(env.print_state->enabled);
  EXPECT_EQ(env.print_state->printer, "Office");
  auto shown = run_devices_command(env, "devices_status", {});
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["printEnabled"], true) << "the status shows the switch the program holds";
  EXPECT_EQ((*shown)["printer"], "Office");
  // Asks for false together with a bad name: the name is checked before either field is written,
  // so the switch must still be on afterwards.
  auto bad = run_devices_command(env, "devices_set_print", {false, "bad name"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid printer name");
  EXPECT_TRUE(env.print_state->enabled) << "a refused name changes nothing";
  // A null printer clears the stored choice, while the switch is simply set again.
  ASSERT_TRUE(run_devices_command(env, "devices_set_print", {true, nullptr}));
  EXPECT_FALSE(env.print_state->printer);

  EXPECT_EQ(base::dump_json(*run_devices_command(env, "devices_print_jobs", {})), "[]");
  // Put straight into the shared state; the lock is left out as this test has no other thread that
  // uses it.
  env.print_state->jobs.push_back(PrintJob{4, "Doc", 10, 2, "application/pdf", PrintJobState::Canceled, "by user", 99});
  EXPECT_EQ(base::dump_json(*run_devices_command(env, "devices_print_jobs", {})),
            R"([{"id":4,"title":"Doc","bytes":10,"copies":2,"format":"application/pdf","state":"canceled",)"
            R"("message":"by user","at":99}])");
  // Answers null and changes nothing: access is decided by the device node, and a later status
  // shows it.
  EXPECT_EQ(base::dump_json(*run_devices_command(env, "devices_camera_request_permission", {})), "null");
}

}  // namespace
}  // namespace tr::devices
