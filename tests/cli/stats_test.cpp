// `pelcor stats`: exact figures of files with known intervals, the first line and overflow rows
// reported apart, dat written out as csv, and malformed files named with the line number.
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
  EXPECT_EQ(ReadFile(Path("run_CH1_001.csv")),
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
  };
  for (const Case& c : cases) {
    WriteText(Path(c.name), c.text);
    EXPECT_EQ(Run({"stats", Path(c.name)}), 2) << c.name;
    EXPECT_TRUE(err_.starts_with("pelcor: " + Path(c.name) + c.message)) << c.name << ": " << err_;
    EXPECT_EQ(err_.find('\n'), err_.size() - 1) << c.name << ": one line";
  }
  EXPECT_EQ(Run({"stats", Path("absent.dat")}), 2);
  EXPECT_EQ(err_, "pelcor: cannot open " + Path("absent.dat") + ": No such file or directory\n");
}

}  // namespace
}  // namespace pelcor_cli_test
