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
  EXPECT_EQ(ReadFileBytes(Path("run_CH1_001.csv")),
            "index,timer,ticks,interval_s,time_s,fifo_overflow\r\n"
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

TEST_F(CliTest, StatsLeaveOutRowsAfterAnOverflowAndKnowAContinuedFile) {
  WriteText(Path("a.csv"),
            "index,timer,ticks,interval_s,time_s,fifo_overflow\n"
            "1,100,100,0.0000100,0.0000000,0\n"
            "2,1100,1000,0.0001000,0.0001000,0\n"
            "3,5100,4000,0.0004000,0.0005000,1\n"
            "4,6100,1000,0.0001000,0.0006000,0\n");
  // A file that --split started later: its first row is an ordinary interval.
  WriteText(Path("b.csv"),
            "index,timer,ticks,interval_s,time_s,fifo_overflow\r\n"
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
      {"bad_row.csv",
       "index,timer,ticks,interval_s,time_s,fifo_overflow\n1,2,2,0.0000002,0.0000000,0\n1,2,3\n",
       ":3: not a row of index,timer,ticks,interval_s,time_s,fifo_overflow"},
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
       "index,timer,ticks,interval_s,time_s,fifo_overflow\n1,2,2,0.0000002,0.0000000,0\n"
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

// The overlapping Allan deviation of the capture times, direct from its formula over every time.
double DirectAdev(const std::vector<int64_t>& t, std::size_t m) {
  const std::size_t n = t.size();
  const long double tau0 = static_cast<long double>(t.back() - t.front()) / static_cast<long double>(n - 1);
  long double sum = 0;
  for (std::size_t i = 0; i + 2 * m < n; ++i) {
    const auto d = static_cast<long double>(t[i + 2 * m] - 2 * t[i + m] + t[i]);
    sum += d * d;
  }
  const long double tau = static_cast<long double>(m) * tau0;
  return static_cast<double>(std::sqrt(sum / (2 * tau * tau * static_cast<long double>(n - 2 * m))));
}

// Whether `printed` is `expected` to the ten significant digits of %.9e (half a unit in the last
// digit, and a hair for the formula's own rounding).
bool AgreesToPrintedPrecision(double printed, double expected) {
  const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(expected))) - 9);
  return std::fabs(printed - expected) <= 0.5 * unit * 1.001;
}

// --adev on a dat file of jittered intervals and on its csv: every tau with ten terms, as the formula
// gives; a csv with an overflow row has no Allan deviation, and says why.
TEST_F(CliTest, AllanDeviationOfDatAndCsvAgreesWithTheFormula) {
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
  std::vector<std::pair<double, std::size_t>> expected;  // tau, terms per octave
  for (std::size_t m = 1; times.size() >= 2 * m + 10; m *= 2) expected.emplace_back(DirectAdev(times, m), m);

  for (const std::string& file : {std::string("jitter.dat"), std::string("jitter.csv")}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(Run(file.ends_with(".dat") ? std::vector<std::string>{"stats", "--adev", "--csv", Path(file)}
                                         : std::vector<std::string>{"stats", "--adev", Path(file)}),
              0)
        << err_;
    const std::size_t section = out_.find("  Allan deviation (overlapping)\n");
    ASSERT_NE(section, std::string::npos) << out_;
    std::istringstream lines(out_.substr(out_.find('\n', section) + 1));
    const long double tau0 = static_cast<long double>(times.back()) * 1e-7L / 300;
    std::size_t seen = 0;
    double tau = 0, sigma = 0;
    uint64_t terms = 0;
    while (lines >> tau >> sigma >> terms) {
      ASSERT_LT(seen, expected.size());
      const auto [adev, m] = expected[seen++];
      EXPECT_TRUE(AgreesToPrintedPrecision(tau, static_cast<double>(tau0 * static_cast<long double>(m))))
          << m << ": " << tau;
      EXPECT_TRUE(AgreesToPrintedPrecision(sigma, adev)) << m << ": " << sigma << " vs " << adev;
      EXPECT_EQ(terms, times.size() - 2 * m);
    }
    EXPECT_EQ(seen, expected.size()) << out_;
  }

  std::string csv = ReadFileBytes(Path("jitter.csv"));
  const std::size_t row = csv.find("\r\n100,");
  csv.replace(csv.find("\r\n", row + 2) - 1, 1, "1");  // row 100 follows an overflow
  WriteText(Path("gap.csv"), csv);
  ASSERT_EQ(Run({"stats", "--adev", Path("gap.csv")}), 0) << err_;
  EXPECT_NE(
      out_.find(
          "  Allan deviation (overlapping)\n    none: the capture times have gaps after a FIFO overflow\n"),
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
