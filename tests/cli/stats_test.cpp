// `pelcor stats`: exact figures of files with known intervals, the first line and overflow rows
// reported apart, dat written out as csv, and malformed files named with the line number.
#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <random>
#include <sstream>

#include "cli_fixture.h"
#include "direct_deviations.h"
#include "pelcor/run_sidecar.h"

namespace pelcor_cli_test {
namespace {

const std::string kDatHeader =
    "Mar-05 2024 02:07:09 PM\r\n"
    "\x8a\xee\x8f\x80\x83\x5e\x83\x43\x83\x7d\x81\x5b = 100ns\r\n"
    "\x95\xaa\x8e\xfc\x8a\xed = 1/1\r\n"
    "\x93\xfc\x97\xcd\x83\x47\x83\x62\x83\x57 = \x97\xa7\x82\xbf\x8f\xe3\x82\xaa\x82\xe8\r\n";

// Intervals of 0.1000000, 0.1000001, 0.0999999 and 0.1000002 s in the four display forms, after a
// first line measured from timer 0.
const std::string kMixedDat = kDatHeader +
                              "0\x8e\x9e\x8a\xd4"
                              "0\x95\xaa"
                              "4.6400000\x95\x62\r\n"
                              "0.1000000 s\r\n"
                              "100.0001 ms\r\n"
                              "99999.9 \x83\xca"
                              "s\r\n"
                              "0\x8e\x9e\x8a\xd4"
                              "0\x95\xaa"
                              "0.1000002\x95\x62\r\n";

// Mean 0.10000005 s; sample deviation sqrt(5/3) tenths of a microsecond; 4 / 0.4000002 s.
const std::string kMixedFigures =
    "  first line      4.6400000 s  measured from timer 0 at the run's start, so left out below\n"
    "  count           4\n"
    "  mean            0.1000000500 s\n"
    "  std deviation   0.0000001291 s (sample)\n"
    "  minimum         0.0999999 s\n"
    "  maximum         0.1000002 s\n"
    "  median          0.10000005 s\n"
    "  mean frequency  9.999995 Hz\n"
    "  histogram (2 bins, seconds)\n"
    "    0.0999999 .. 0.1000000  ######################################## 2\n"
    "    0.1000001 .. 0.1000002  ######################################## 2\n";

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(CliTest, StatsOfADatFileAreExactAndItsCsvGivesTheSame) {
  WriteText(Path("run_CH1_001.dat"), kMixedDat);
  ASSERT_EQ(Run({"stats", "--bins", "2", "--csv", Path("run_CH1_001.dat")}), 0) << err_;
  EXPECT_EQ(out_,
            "wrote " + Path("run_CH1_001.csv") + "\n" + Path("run_CH1_001.dat") + " (dat)\n" + kMixedFigures);
  EXPECT_EQ(ReadFileBytes(Path("run_CH1_001.csv")), CsvHeader() + "\r\n" +
                                                        "1,46400000,46400000,4.6400000,0.0000000,0\r\n"
                                                        "2,47400000,1000000,0.1000000,0.1000000,0\r\n"
                                                        "3,48400001,1000001,0.1000001,0.2000001,0\r\n"
                                                        "4,49400000,999999,0.0999999,0.3000000,0\r\n"
                                                        "5,50400002,1000002,0.1000002,0.4000002,0\r\n");

  ASSERT_EQ(Run({"stats", "--bins", "2", Path("run_CH1_001.csv")}), 0) << err_;
  EXPECT_EQ(out_, Path("run_CH1_001.csv") + " (csv)\n" + kMixedFigures);

  // A second conversion would overwrite the first: refused, the file stays.
  EXPECT_EQ(Run({"stats", "--csv", Path("run_CH1_001.dat")}), 2);
  EXPECT_EQ(err_, "pelcor: cannot create " + Path("run_CH1_001.csv") + ": File exists\n");
}

// A file's sidecar puts the run before the figures; one that cannot be read is said on standard
// error and the figures come as without it.
TEST_F(CliTest, StatsTellTheRunFromTheSidecar) {
  WriteText(Path("run_CH1_001.dat"), kMixedDat);
  pelcor::RunSidecar sidecar;
  sidecar.software = "pelcor 1.2.3";
  sidecar.host = "lab7";
  sidecar.run_id = "0d4c1d59-5a8a-4e2b-9a5e-2f0c3c1e7a11";
  sidecar.part = 2;
  sidecar.unit = 3;
  sidecar.channel = 1;
  sidecar.base = "100ns";
  sidecar.divider = 1000;
  sidecar.edge = "falling";
  sidecar.start_utc_ns = 1'797'523'636'123'456'000;
  sidecar.start_uncertainty_ns = 1'500'000;
  WriteText(Path("run_CH1_001.json"), pelcor::SidecarJson(sidecar));
  ASSERT_EQ(Run({"stats", "--bins", "2", Path("run_CH1_001.dat")}), 0) << err_;
  EXPECT_EQ(out_, Path("run_CH1_001.dat") +
                      " (dat)\n"
                      "  run             0d4c1d59-5a8a-4e2b-9a5e-2f0c3c1e7a11, part 2, not complete\n"
                      "  channel         unit 3 Ch1, base 100ns, divider 1/1000, falling edge\n"
                      "  started         2026-12-17T16:07:16.123456Z (+-0.001500 s), pelcor 1.2.3 on lab7\n" +
                      kMixedFigures);
  EXPECT_EQ(err_, "");

  WriteText(Path("run_CH1_001.json"), "{\"unit\": \"3\"}");
  ASSERT_EQ(Run({"stats", "--bins", "2", Path("run_CH1_001.dat")}), 0) << err_;
  EXPECT_EQ(out_, Path("run_CH1_001.dat") + " (dat)\n" + kMixedFigures);
  EXPECT_EQ(err_, "pelcor: " + Path("run_CH1_001.json") +
                      ": not read: the key \"unit\" has a value of the wrong type\n");
}

TEST_F(CliTest, StatsLeaveOutRowsAfterAnOverflowAndKnowAContinuedFile) {
  WriteText(Path("a.csv"), CsvHeader() + "\n" +
                               "1,100,100,0.0000100,0.0000000,0\n"
                               "2,1100,1000,0.0001000,0.0001000,0\n"
                               "3,5100,4000,0.0004000,0.0005000,1\n"
                               "4,6100,1000,0.0001000,0.0006000,0\n");
  // A file that --split started later: its first row is an ordinary interval.
  WriteText(Path("b.csv"), CsvHeader() + "\r\n" +
                               "11,3,3,0.003,0.012,0\r\n"
                               "12,6,3,0.003,0.015,0\r\n"
                               "13,10,4,0.004,0.019,0\r\n");
  ASSERT_EQ(Run({"stats", "--bins", "4", Path("a.csv"), Path("b.csv")}), 0) << err_;
  EXPECT_EQ(out_,
            Path("a.csv") + " (csv)\n" +
                "  first line      0.0000100 s  measured from timer 0 at the run's start, so left out below\n"
                "  left out        1 intervals after a FIFO overflow (they may span lost captures)\n"
                "  count           2\n"
                "  mean            0.0001000000 s\n"
                "  std deviation   0.0000000000 s (sample)\n"
                "  minimum         0.0001000 s\n"
                "  maximum         0.0001000 s\n"
                "  median          0.0001000 s\n"
                "  mean frequency  10000.000000 Hz\n"
                "  histogram (1 bin, seconds)\n"
                "    0.0001000 .. 0.0001000  ######################################## 2\n"
                "\n" +
                Path("b.csv") + " (csv)\n" +
                "  count           3\n"
                "  mean            0.0033333333 s\n"
                "  std deviation   0.0005773503 s (sample)\n"
                "  minimum         0.0030000 s\n"
                "  maximum         0.0040000 s\n"
                "  median          0.0030000 s\n"
                "  mean frequency  300.000000 Hz\n"
                // Bins are whole timer ticks (1 ms here): two bins, however many were asked for.
                "  histogram (2 bins, seconds)\n"
                "    0.0030000 .. 0.0030000  ######################################## 2\n"
                "    0.0040000 .. 0.0040000  ####################                     1\n");
}

TEST_F(CliTest, MalformedFilesAreNamedWithTheLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // after "pelcor: " and the path
  };
  const std::vector<Case> cases{
      {"bad_line.dat", kDatHeader + "0.1000000 s\r\n0.1 sec\r\n",
       ":6: not an interval in any of the four forms"},
      {"too_fine.dat", kDatHeader + "0.12345678 s\r\n", ":5: not an interval in any of the four forms"},
      {"no_base.dat", "Mar-05 2024 02:07:09 PM\r\nbase = 100ns\r\n", ":2: not a dat header"},
      {"short.dat", "Mar-05 2024 02:07:09 PM\r\n", ":1: a dat file has four header lines"},
      {"bad_row.csv", CsvHeader() + "\n1,2,2,0.0000002,0.0000000,0\n1,2,3\n",
       ":3: not a row of " + CsvHeader()},
      {"empty.csv", "", ": the file is empty"},
      // Values beyond what a unit's 32-bit timer counts: named, never wrapped into the figures.
      {"hours.dat",
       kDatHeader + "0.1000000 s\r\n999999999999999999\x8e\x9e\x8a\xd4"
                    "0\x95\xaa"
                    "0.0000000\x95\x62\r\n",
       ":6: an interval longer than the unit's timer counts at 100ns (more than 429.4967295 s)"},
      {"seconds.dat", kDatHeader + "0.1000000 s\r\n999999999999999999.9999999 s\r\n",
       ":6: an interval longer than the unit's timer counts at 100ns (more than 429.4967295 s)"},
      {"just_over.dat", kDatHeader + "429.4967296 s\r\n",
       ":5: an interval longer than the unit's timer counts"},
      {"large.csv",
       CsvHeader() + "\n1,2,2,0.0000002,0.0000000,0\n"
                     "2,3,1,99999999999.9999999,0.0000001,0\n",
       ":3: an interval longer than a unit measures (more than 4294967.2950000 s)"},
  };
  for (const Case& c : cases) {
    WriteText(Path(c.name), c.text);
    EXPECT_EQ(Run({"stats", Path(c.name)}), 2) << c.name;
    EXPECT_TRUE(err_.starts_with("pelcor: " + Path(c.name) + c.message)) << c.name << ": " << err_;
    EXPECT_EQ(err_.find('\n'), err_.size() - 1) << c.name << ": one line";
  }
  // The longest interval the timer counts is a value like any other.
  WriteText(Path("longest.dat"), kDatHeader + "0.1000000 s\r\n429.4967295 s\r\n429.4967295 s\r\n");
  EXPECT_EQ(Run({"stats", Path("longest.dat")}), 0) << err_;
  EXPECT_NE(out_.find("  median          429.4967295 s\n"), std::string::npos) << out_;

  EXPECT_EQ(Run({"stats", Path("absent.dat")}), 2);
  EXPECT_EQ(err_, "pelcor: cannot open " + Path("absent.dat") + ": No such file or directory\n");
}

// Intervals spread far beyond the table of counts around the first one: the median and the histogram
// come from further passes over the file, and are as exact as from the table.
TEST_F(CliTest, SpreadIntervalsGiveExactFiguresFromFurtherPasses) {
  // After the first line: 1, 3, 5, ... 19 s and 0.5 s at the 1 ms base (the table spans 0.42 s).
  std::string text = kDatHeader;
  text.replace(text.find("100ns"), 5, "1ms");
  text += "0.0010000 s\r\n0.5000000 s\r\n";
  for (int s = 1; s <= 19; s += 2) text += std::to_string(s) + ".0000000 s\r\n";
  WriteText(Path("spread.dat"), text);
  ASSERT_EQ(Run({"stats", "--bins", "2", Path("spread.dat")}), 0) << err_;
  EXPECT_EQ(out_,
            Path("spread.dat") + " (dat)\n" +
                "  first line      0.0010000 s  measured from timer 0 at the run's start, so left out below\n"
                "  count           11\n"
                "  mean            9.1363636364 s\n"
                "  std deviation   6.4190766824 s (sample)\n"
                "  minimum         0.5000000 s\n"
                "  maximum         19.0000000 s\n"
                "  median          9.0000000 s\n"
                "  mean frequency  0.109453 Hz\n"
                "  histogram (2 bins, seconds)\n"
                "    0.5000000 .. 9.7500000  ######################################## 6\n"
                "    9.7510000 .. 19.0000000  ##################################       5\n");
  // An even count: the median lies half-way between two values outside the table (9 and 11 s).
  WriteText(Path("even.dat"), text + "21.0000000 s\r\n");
  ASSERT_EQ(Run({"stats", Path("even.dat")}), 0) << err_;
  EXPECT_NE(out_.find("  median          10.0000000 s\n"), std::string::npos) << out_;
}

// Whether `printed` is `expected` to the ten significant digits of %.9e (half a unit in the last
// digit, and a hair for the formula's own rounding).
bool AgreesToPrintedPrecision(double printed, double expected) {
  const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(expected))) - 9);
  return std::fabs(printed - expected) <= 0.5 * unit * 1.001;
}

struct Section {
  std::string title;  // the line's text after its indent
  std::vector<std::string> lines;
};

// The sections of `pelcor stats` output whose title begins with `title`, in order.
std::vector<Section> SectionsTitled(const std::string& out, const std::string& title) {
  std::vector<Section> sections;
  std::istringstream lines(out);
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("  " + title)) {
      sections.push_back(Section{line.substr(2), {}});
      inside = true;
    } else if (inside && line.starts_with("    ")) {
      sections.back().lines.push_back(line.substr(4));
    } else {
      inside = false;
    }
  }
  return sections;
}

using pelcor::testing::DirectDeviation;
using pelcor::testing::DirectKind;

struct DeviationSection {
  const char* option;
  const char* title;
  DirectKind kind;
};
const DeviationSection kDeviationSections[] = {
    {"--adev", "Allan deviation (overlapping)", DirectKind::kAllan},
    {"--mdev", "Modified Allan deviation", DirectKind::kModified},
    {"--tdev", "Time deviation", DirectKind::kTime},
    {"--hdev", "Hadamard deviation (overlapping)", DirectKind::kHadamard},
};

// Each line of a deviation's section against the formula at m = 1, 2, 4, ...: tau, the value and
// the terms kept, and no m with ten terms left out.
void ExpectSectionIsTheFormula(const Section& section, const std::vector<int64_t>& times,
                               const std::vector<bool>& gaps, DirectKind kind) {
  uint64_t m = 1;
  for (const std::string& line : section.lines) {
    SCOPED_TRACE(line);
    std::istringstream fields(line);
    double tau = 0, value = 0;
    uint64_t terms = 0;
    ASSERT_TRUE(fields >> tau >> value >> terms);
    const pelcor::testing::DirectPoint expected = DirectDeviation(times, gaps, kind, m, 1e-7L);
    EXPECT_TRUE(AgreesToPrintedPrecision(tau, static_cast<double>(expected.tau))) << m;
    EXPECT_TRUE(AgreesToPrintedPrecision(value, static_cast<double>(expected.value)))
        << m << ": " << value << " vs " << static_cast<double>(expected.value);
    EXPECT_EQ(terms, expected.terms) << m;
    m *= 2;
  }
  EXPECT_LT(DirectDeviation(times, gaps, kind, m, 1e-7L).terms, 10u) << "no line for m " << m;
}

// --adev, --mdev, --tdev and --hdev on a dat file of jittered intervals and on its csv: every tau
// with ten terms, as each formula gives. A csv with overflow rows has gaps: each section keeps the
// terms that span none, and its title says how many gaps there were.
TEST_F(CliTest, DeviationsOfDatAndCsvAgreeWithTheirFormulas) {
  std::mt19937 random(22);
  std::uniform_int_distribution<int> jitter(-40, 40);
  std::string text = kDatHeader + "4.6400000 s\r\n";
  std::vector<int64_t> times{0};
  for (int i = 0; i < 300; ++i) {
    const int64_t interval = 1'000'000 + jitter(random) + (i % 7 == 0 ? 25 : 0);  // tenths of a microsecond
    times.push_back(times.back() + interval);
    char line[32];
    std::snprintf(line, sizeof line, "0.%07lld s\r\n", static_cast<long long>(interval));
    text += line;
  }
  WriteText(Path("jitter.dat"), text);
  const std::vector<std::string> all{"--adev", "--mdev", "--tdev", "--hdev"};

  for (const std::string& file : {std::string("jitter.dat"), std::string("jitter.csv")}) {
    SCOPED_TRACE(file);
    std::vector<std::string> args{"stats"};
    args.insert(args.end(), all.rbegin(), all.rend());  // the sections keep their order whatever the options'
    if (file.ends_with(".dat")) args.emplace_back("--csv");
    args.push_back(Path(file));
    ASSERT_EQ(Run(args), 0) << err_;
    std::size_t at = 0;
    for (const DeviationSection& expected : kDeviationSections) {
      SCOPED_TRACE(expected.title);
      const std::vector<Section> sections = SectionsTitled(out_, expected.title);
      ASSERT_EQ(sections.size(), 1u) << out_;
      EXPECT_EQ(sections[0].title, expected.title);  // no gaps: the title alone
      const std::size_t here = out_.find("  " + sections[0].title + "\n");
      EXPECT_GT(here, at) << "out of order";
      at = here;
      ExpectSectionIsTheFormula(sections[0], times, {}, expected.kind);
    }
  }
  // One option, one section.
  ASSERT_EQ(Run({"stats", "--hdev", Path("jitter.csv")}), 0) << err_;
  EXPECT_EQ(SectionsTitled(out_, "Hadamard").size(), 1u);
  EXPECT_EQ(out_.find("Allan"), std::string::npos) << out_;

  // Rows 100, 101 and 250 follow an overflow: capture times 100, 101 and 250 (the first line's
  // capture is time 0) follow gaps.
  std::string csv = ReadFileBytes(Path("jitter.csv"));
  std::vector<bool> gaps(times.size(), false);
  for (const int index : {100, 101, 250}) {
    const std::size_t row = csv.find("\r\n" + std::to_string(index) + ",");
    csv.replace(csv.find("\r\n", row + 2) - 1, 1, "1");
    gaps[static_cast<std::size_t>(index - 1)] = true;  // row 1 is the first line, time 0
  }
  WriteText(Path("gap.csv"), csv);
  ASSERT_EQ(Run({"stats", "--adev", "--mdev", "--tdev", "--hdev", Path("gap.csv")}), 0) << err_;
  EXPECT_NE(out_.find("  left out        3 intervals after a FIFO overflow"), std::string::npos) << out_;
  for (const DeviationSection& expected : kDeviationSections) {
    SCOPED_TRACE(expected.title);
    const std::vector<Section> sections = SectionsTitled(out_, expected.title);
    ASSERT_EQ(sections.size(), 1u) << out_;
    EXPECT_EQ(sections[0].title,
              std::string(expected.title) + ": terms across a gap left out, 3 gaps after a FIFO overflow");
    ASSERT_FALSE(sections[0].lines.empty());
    ExpectSectionIsTheFormula(sections[0], times, gaps, expected.kind);
  }
}

// Too short a run for any tau, without and with a gap: each section says why it is empty.
TEST_F(CliTest, DeviationsOfTooShortARunSayWhyThereAreNone) {
  std::string csv = CsvHeader() + "\r\n";
  uint32_t timer = 0;
  for (int i = 1; i <= 12; ++i) {  // 12 captures: adev and mdev at m = 1 have 10 terms, hdev 9
    timer += 1000 + static_cast<uint32_t>(i % 3);
    csv += std::to_string(i) + "," + std::to_string(timer) + "," + std::to_string(timer) + ",0.000100" +
           std::to_string(i % 3) + ",0.0,0\r\n";
  }
  WriteText(Path("short.csv"), csv);
  ASSERT_EQ(Run({"stats", "--adev", "--mdev", "--tdev", "--hdev", Path("short.csv")}), 0) << err_;
  EXPECT_EQ(SectionsTitled(out_, "Allan deviation (overlapping)")[0].lines.size(), 1u) << out_;
  EXPECT_EQ(SectionsTitled(out_, "Time deviation")[0].lines.size(), 1u) << out_;
  EXPECT_EQ(SectionsTitled(out_, "Hadamard deviation (overlapping)")[0].lines,
            std::vector<std::string>{"none: fewer than 13 captures, or no time passed"});

  csv.replace(csv.rfind(",0\r\n"), 5, ",1\r\n");  // the last capture follows a gap
  WriteText(Path("short_gap.csv"), csv);
  ASSERT_EQ(Run({"stats", "--adev", Path("short_gap.csv")}), 0) << err_;
  EXPECT_NE(out_.find("  Allan deviation (overlapping): terms across a gap left out, 1 gap after a FIFO "
                      "overflow\n    none: fewer than 10 terms free of gaps, or no time passed\n"),
            std::string::npos)
      << out_;
}

// Linux only: wine makes no 200 GB sparse file, and Windows has no FIFOs.
#if !defined(_WIN32)
// A file far larger than memory (sparse: a header, then 200 GB of zero bytes) is read as a stream:
// the first line that is no line is named, with no allocation sized from the file. A FIFO is refused at once
// instead of waiting for a writer.
TEST_F(CliTest, HugeFilesStreamAndNonRegularFilesAreRefused) {
  WriteText(Path("huge.dat"), kDatHeader);
  std::filesystem::resize_file(Path("huge.dat"), uintmax_t{200} << 30);
  EXPECT_EQ(Run({"stats", "--csv", Path("huge.dat")}), 2);
  EXPECT_EQ(err_, "pelcor: " + Path("huge.dat") + ": a line longer than 1048576 bytes\n");
  EXPECT_FALSE(std::filesystem::exists(Path("huge.csv"))) << "a conversion cut short stays behind";

  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // The built command, so that a wait for a writer would end in the timeout instead of the test.
  const std::string shell =
      "timeout 20 " + std::string(PELCOR_BINARY) + " stats " + Path("fifo") + " 2>" + Path("err");
  const int status = std::system(shell.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(ReadFileBytes(Path("err")),
            "pelcor: cannot read " + Path("fifo") +
                ": not a regular file (the figures may need a second pass over it)\n");
}
#endif

// SIGINT or SIGTERM during `stats` ends it with 128 + the signal, and a csv being written is removed.
TEST_F(CliTest, StatsEndsAtAnInterruptWithoutAHalfWrittenCsv) {
  WriteText(Path("run_CH1_001.dat"), kMixedDat);
  for (const int signal : {SIGINT, SIGTERM}) {
    stop_signal_ = signal;
    clock_.interrupted = true;
    EXPECT_EQ(Run({"stats", "--csv", Path("run_CH1_001.dat")}), 128 + signal);
    EXPECT_EQ(out_, "");
    EXPECT_FALSE(std::filesystem::exists(Path("run_CH1_001.csv")));
  }
}

// Only the first file of a run begins with a line measured from timer 0: a file that --split
// started later (the file numbered one lower holds the same header) counts its first line.
TEST_F(CliTest, OnlyTheFirstFileOfARunSetsItsFirstLineApart) {
  const std::string lines = "0.1000000 s\r\n0.2000000 s\r\n";
  std::string other_header = kDatHeader;
  other_header.replace(0, 2, "Ap");  // another run: started on another day
  WriteText(Path("a_CH1_001.dat"), kDatHeader + lines);
  WriteText(Path("a_CH1_002.dat"), kDatHeader + lines);
  WriteText(Path("b_CH1_001.dat"), other_header + lines);
  WriteText(Path("b_CH1_002.dat"), kDatHeader + lines);
  WriteText(Path("c_CH1_002.dat"), kDatHeader + lines);
  const struct {
    const char* name;
    const char* continues;  // null: the first line is the run's start
  } cases[] = {
      {"a_CH1_001.dat", nullptr},
      {"a_CH1_002.dat", "a_CH1_001.dat"},
      {"b_CH1_002.dat", nullptr},  // the file before it belongs to another run
      {"c_CH1_002.dat", nullptr},  // no file before it
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Run({"stats", Path(c.name)}), 0) << c.name << ": " << err_;
    if (c.continues != nullptr) {
      EXPECT_NE(out_.find("  continues       " + Path(c.continues) +
                          " (the same run): its first line is counted\n"),
                std::string::npos)
          << c.name << ":\n"
          << out_;
      EXPECT_EQ(out_.find("  first line "), std::string::npos) << c.name;
      EXPECT_NE(out_.find("  count           2\n"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(out_.find("  first line      0.1000000 s"), std::string::npos) << c.name << ":\n" << out_;
      EXPECT_NE(out_.find("  count           1\n"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace pelcor_cli_test
