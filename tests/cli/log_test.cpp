// `pelcor log` on virtual units: exact files in both formats, runs beyond the panel's line cap,
// split files and their numbers, names with several units, and the failures that end a run.
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "cli_fixture.h"
#include "environment.h"
#include "pelcor/run_sidecar.h"
#include "pelcor/thread_priority.h"
#include "pelcor_version.h"

namespace pelcor_cli_test {
namespace {

// The header and data lines in code page 932, spelled out byte by byte.
const std::string kDateLine = "Mar-05 2024 02:07:09 PM";
const std::string kBase100ns = "\x8a\xee\x8f\x80\x83\x5e\x83\x43\x83\x7d\x81\x5b = 100ns";
const std::string kDivider1 = "\x95\xaa\x8e\xfc\x8a\xed = 1/1";
const std::string kEdgeLabel = "\x93\xfc\x97\xcd\x83\x47\x83\x62\x83\x57 = ";
const std::string kRising = kEdgeLabel + "\x97\xa7\x82\xbf\x8f\xe3\x82\xaa\x82\xe8";
const std::string kFalling = kEdgeLabel + "\x97\xa7\x89\xba\x82\xe8";
const std::string kTenthOfSecondHms =
    "0\x8e\x9e\x8a\xd4"
    "0\x95\xaa"
    "0.1000000\x95\x62";

TEST_F(CliTest, TenHertzForTwoSecondsGivesTwentyTenthsOfASecondInBothFormats) {
  Plug(0, {10, 0, 0});
  ASSERT_EQ(Run({"log", "--unit", "0", "--channel", "1", "--duration", "2s", "--output", Path("run")}), 0)
      << err_;
  EXPECT_EQ(out_, "unit 0 Ch1: 20 captures, 0 FIFO overflows, " + Path("run_CH1_001.dat") + "\n");
  EXPECT_EQ(err_, "");
  std::vector<std::string> expected{kDateLine, kBase100ns, kDivider1, kRising};
  expected.insert(expected.end(), 20, kTenthOfSecondHms);
  EXPECT_EQ(CrLfLines(ReadFileBytes(Path("run_CH1_001.dat"))), expected);

  virt::UnplugAll();
  Plug(0, {10, 0, 0});  // a fresh unit: its timer starts at 0 again, at the run's start
  ASSERT_EQ(Run({"log", "--unit", "0", "--channel", "1", "--duration", "2s", "--format", "csv", "--output",
                 Path("csv")}),
            0)
      << err_;
  EXPECT_EQ(out_, "unit 0 Ch1: 20 captures, 0 FIFO overflows, " + Path("csv_CH1_001.csv") + "\n");
  expected = {CsvHeader()};
  for (uint64_t k = 1; k <= 20; ++k) {
    expected.push_back(CsvRow(k, k * 1000000, 1000000, "0.1000000", Seconds((k - 1) * 1000000)));
  }
  EXPECT_EQ(CrLfLines(ReadFileBytes(Path("csv_CH1_001.csv"))), expected);
}

TEST_F(CliTest, TwentyKilohertzForSixSecondsKeepsAll120000Captures) {
  Plug(0, {20000, 0, 0});
  ASSERT_EQ(Run({"log", "--unit", "0", "--channel", "1", "--duration", "6s", "--format", "csv", "--output",
                 Path("fast")}),
            0)
      << err_;
  EXPECT_EQ(out_, "unit 0 Ch1: 120000 captures, 0 FIFO overflows, " + Path("fast_CH1_001.csv") + "\n");
  const std::vector<std::string> lines = CrLfLines(ReadFileBytes(Path("fast_CH1_001.csv")));
  ASSERT_EQ(lines.size(), 120001u);
  for (uint64_t k = 1; k <= 120000; ++k) {
    const std::string want = CsvRow(k, k * 500, 500, "0.0000500", Seconds((k - 1) * 500));
    if (lines[k] != want) {
      FAIL() << "row " << k << ": " << lines[k] << ", want " << want;
    }
  }
}

// An interrupt during a pause between two reads: the captures since the last read still reach the
// file, through the drain after the stop command.
TEST_F(CliTest, InterruptStopsTheChannelAndDrainsItsFifo) {
  Plug(0, {1000, 0, 0});
  clock_.interrupt_at_ns = 1'000'000'000;
  ASSERT_EQ(Run({"log", "--unit", "0", "--channel", "1", "--format", "csv", "--output", Path("run")}), 0)
      << err_;
  // The stop command went out at the clock of the interrupt: every capture up to then is in the file,
  // those since the last read included.
  const uint64_t captures = clock_.interrupted_at_ns / 1'000'000;
  EXPECT_EQ(out_, "unit 0 Ch1: " + std::to_string(captures) + " captures, 0 FIFO overflows, " +
                      Path("run_CH1_001.csv") + "\n");
  const std::vector<std::string> lines = CrLfLines(ReadFileBytes(Path("run_CH1_001.csv")));
  ASSERT_EQ(lines.size(), captures + 1);
  EXPECT_EQ(lines.back(),
            CsvRow(captures, captures * 10000, 10000, "0.0010000", Seconds((captures - 1) * 10000)));
}

TEST_F(CliTest, SplitStartsNumberedFilesAndNeverOverwrites) {
  Plug(0, {100, 0, 0});
  std::ofstream(Path("run_CH1_002.csv")) << "someone else's";
  ASSERT_EQ(Run({"log", "--unit", "0", "--channel", "1", "--count", "25", "--split", "10", "--format", "csv",
                 "--output", Path("run")}),
            0)
      << err_;
  // Only this run's files: run_CH1_002.csv between them is not one of them.
  EXPECT_EQ(out_, "unit 0 Ch1: 25 captures, 0 FIFO overflows, 3 files " + Path("run_CH1_001.csv") + ", " +
                      Path("run_CH1_003.csv") + ", " + Path("run_CH1_004.csv") + "\n");
  EXPECT_EQ(ReadFileBytes(Path("run_CH1_002.csv")), "someone else's");
  const std::vector<std::pair<std::string, uint64_t>> files{
      {"run_CH1_001.csv", 1}, {"run_CH1_003.csv", 11}, {"run_CH1_004.csv", 21}};
  const std::vector<uint64_t> sizes{10, 10, 5};
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::vector<std::string> lines = CrLfLines(ReadFileBytes(Path(files[f].first)));
    ASSERT_EQ(lines.size(), sizes[f] + 1) << files[f].first;
    EXPECT_EQ(lines[0], CsvHeader());
    const uint64_t first = files[f].second;
    EXPECT_EQ(lines[1], CsvRow(first, first * 100000, 100000, "0.0100000", Seconds((first - 1) * 100000)))
        << files[f].first;
  }

  // dat: every file is a whole log file with the four header lines.
  virt::UnplugAll();
  Plug(0, {100, 0, 0});
  ASSERT_EQ(Run({"log", "--unit", "0", "--channel", "2", "--channel", "1", "--count", "3", "--duration", "1s",
                 "--split", "2", "--edge", "falling", "--display", "ms", "--output", Path("dat")}),
            0)
      << err_;
  const std::vector<std::string> header{kDateLine, kBase100ns, kDivider1, kFalling};
  auto with = [&](std::vector<std::string> data) {
    std::vector<std::string> lines = header;
    lines.insert(lines.end(), data.begin(), data.end());
    return lines;
  };
  // The falling edge comes half a period after the rising one: the first capture at 15 ms.
  EXPECT_EQ(CrLfLines(ReadFileBytes(Path("dat_CH1_001.dat"))), with({"15.0000 ms", "10.0000 ms"}));
  EXPECT_EQ(CrLfLines(ReadFileBytes(Path("dat_CH1_002.dat"))), with({"10.0000 ms"}));
  // Ch2 has no input: a file of the four header lines alone.
  EXPECT_EQ(CrLfLines(ReadFileBytes(Path("dat_CH2_001.dat"))), header);
}

pelcor::RunSidecar ReadSidecar(const std::string& path) {
  std::string error;
  const auto sidecar = pelcor::ParseSidecar(ReadFileBytes(path), &error);
  EXPECT_TRUE(sidecar.has_value()) << path << ": " << error;
  return sidecar.value_or(pelcor::RunSidecar{});
}

// Every file of a run has its sidecar: the run's settings and identity, the parts chained, the UTC
// start within the start command's round trip, and at the close the rows and marks it holds. A
// sidecar's name is never taken from another file: a number whose sidecar exists is skipped.
TEST_F(CliTest, EveryFileHasASidecarThatSaysWhatItHolds) {
  Plug(1, {0, 1000, 0});
  std::ofstream(Path("run_CH2_002.json")) << "someone else's";
  const int64_t before = pelcor::UtcNowNs();
  ASSERT_EQ(Run({"log", "--unit", "1", "--channel", "2", "--count", "25", "--split", "10", "--format", "csv",
                 "--base", "10us", "--divider", "1/10", "--edge", "falling", "--output", Path("run")}),
            0)
      << err_;
  const int64_t after = pelcor::UtcNowNs();
  EXPECT_EQ(ReadFileBytes(Path("run_CH2_002.json")), "someone else's");
  EXPECT_FALSE(std::filesystem::exists(Path("run_CH2_002.csv")));
  const std::vector<std::string> names{"run_CH2_001", "run_CH2_003", "run_CH2_004"};
  const std::vector<uint64_t> rows{10, 10, 5};
  std::string run_id;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const pelcor::RunSidecar s = ReadSidecar(Path(names[i] + ".json"));
    EXPECT_EQ(s.format_version, 1);
    EXPECT_EQ(s.software, "pelcor " PELCOR_VERSION);
    EXPECT_EQ(s.host, pelcor::HostName());
    ASSERT_GE(s.command.size(), 2u);
    EXPECT_EQ(s.command[1], "log");
    EXPECT_EQ(s.command.back(), Path("run"));
    if (i == 0) run_id = s.run_id;
    EXPECT_EQ(s.run_id, run_id);
    EXPECT_EQ(s.run_id.size(), 36u);
    EXPECT_EQ(s.file, names[i] + ".csv");
    EXPECT_EQ(s.format, "csv");
    EXPECT_EQ(s.part, static_cast<int>(i) + 1);
    EXPECT_EQ(s.previous_file, i == 0 ? std::nullopt : std::optional<std::string>(names[i - 1] + ".csv"));
    EXPECT_EQ(s.unit, 1);
    EXPECT_EQ(s.channel, 2);
    EXPECT_EQ(s.base, "10us");
    EXPECT_EQ(s.divider, 10);
    EXPECT_EQ(s.edge, "falling");
    ASSERT_TRUE(s.start_utc_ns.has_value());
    EXPECT_GE(*s.start_utc_ns - s.start_uncertainty_ns / 2, before - 1000);  // the text keeps microseconds
    EXPECT_LE(*s.start_utc_ns + s.start_uncertainty_ns / 2, after);
    EXPECT_TRUE(s.complete);
    ASSERT_TRUE(s.end_utc_ns.has_value());
    EXPECT_GE(*s.end_utc_ns, *s.start_utc_ns);
    EXPECT_EQ(s.rows, rows[i]);
    EXPECT_EQ(s.overflow_marks, 0u);
    EXPECT_EQ(s.lost_at_end, false);
  }
  // A new run is a new identity; dat files have their sidecars too.
  virt::UnplugAll();
  Plug(0, {100, 0, 0});
  ASSERT_EQ(Run({"log", "--unit", "0", "--channel", "1", "--count", "3", "--output", Path("dat")}), 0)
      << err_;
  const pelcor::RunSidecar dat = ReadSidecar(Path("dat_CH1_001.json"));
  EXPECT_EQ(dat.format, "dat");
  EXPECT_EQ(dat.file, "dat_CH1_001.dat");
  EXPECT_EQ(dat.rows, 3u);
  EXPECT_NE(dat.run_id, run_id);
  EXPECT_FALSE(std::filesystem::exists(Path("dat_CH1_001.json.new")));
}

// On a terminal the status line says which scheduling the engine's threads got, a run at normal
// scheduling says where to read how to get real-time, and the end says what the run had; the
// summary on standard output keeps its form. (An engine on the test's clock asks for nothing.)
TEST_F(CliTest, ATerminalIsToldTheEnginesScheduling) {
  Plug(0, {100, 0, 0});
  terminal_ = true;
  ASSERT_EQ(Run({"log", "--unit", "0", "--channel", "1", "--duration", "2s", "--output", Path("run")}), 0)
      << err_;
  EXPECT_EQ(out_, "unit 0 Ch1: 200 captures, 0 FIFO overflows, " + Path("run_CH1_001.dat") + "\n");
  EXPECT_EQ(err_.rfind(std::string("pelcor: ") + pelcor::kNormalSchedulingNote + "\n", 0), 0u) << err_;
  EXPECT_NE(err_.find("\rnormal: U0 CH1 "), std::string::npos) << err_;
  EXPECT_TRUE(err_.ends_with("pelcor: the units were read at normal scheduling\n")) << err_;
}

TEST_F(CliTest, SeveralUnitsPutTheUnitIntoTheNames) {
  Plug(0, {100, 0, 1000});
  Plug(2, {100, 0, 1000});
  ASSERT_EQ(Run({"log", "--unit", "2", "--unit", "0", "--channel", "1,3", "--count", "5", "--display", "s",
                 "--output", Path("run")}),
            0)
      << err_;
  for (const char* name :
       {"run_U0_CH1_001.dat", "run_U0_CH3_001.dat", "run_U2_CH1_001.dat", "run_U2_CH3_001.dat"}) {
    const std::vector<std::string> lines = CrLfLines(ReadFileBytes(Path(name)));
    ASSERT_EQ(lines.size(), 9u) << name;
    EXPECT_EQ(lines[8], std::string(name).find("CH1") != std::string::npos ? "0.0100000 s" : "0.0010000 s")
        << name;
  }
}

TEST_F(CliTest, AUnitPulledMidRunEndsTheRunWithEveryLineBeforeIntact) {
  clock_.pull_unit = Plug(0, {100, 0, 0});
  clock_.pull_at_ns = 500'000'000;
  EXPECT_EQ(Run({"log", "--unit", "0", "--channel", "1", "--format", "csv", "--output", Path("run")}), 2);
  EXPECT_TRUE(err_.starts_with("pelcor: unit 0 Ch1: FIFO read failed: ")) << err_;
  EXPECT_EQ(err_.find('\n'), err_.size() - 1) << err_;
  const std::vector<std::string> lines = CrLfLines(ReadFileBytes(Path("run_CH1_001.csv")));
  ASSERT_GE(lines.size(), 1u + 40u);  // what the unit still held when pulled is gone with it
  EXPECT_EQ(out_, "unit 0 Ch1: " + std::to_string(lines.size() - 1) + " captures, 0 FIFO overflows, " +
                      Path("run_CH1_001.csv") + "\n");
  for (uint64_t k = 1; k < lines.size(); ++k) {
    EXPECT_EQ(lines[k], CsvRow(k, k * 100000, 100000, "0.0100000", Seconds((k - 1) * 100000)));
  }
}

TEST_F(CliTest, FailuresBeforeTheStartNameWhatFailedAndLeaveNoFile) {
  Plug(0, {100, 0, 0});
  EXPECT_EQ(Run({"log", "--unit", "0,1", "--channel", "1", "--count", "5", "--output", Path("run")}), 2);
  EXPECT_EQ(err_, "pelcor: unit 1 is not present\n");
  EXPECT_EQ(Run({"log", "--unit", "0", "--channel", "1", "--count", "5", "--output", Path("missing/run")}),
            2);
  EXPECT_EQ(err_,
            "pelcor: cannot create " + Path("missing/run_CH1_001.dat") + ": No such file or directory\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// At 1 s per transfer a 3000 Hz input fills the FIFO during the stop command: the drain's full FIFO
// is an overflow in the summary, and the captures the unit dropped after it, which no later line can
// mark, are told in the summary and on standard error. A second interrupt skips the drain, and the
// file still ends with a whole line.
TEST_F(CliTest, TheStopsDrainCountsAFullFifoAndASecondInterruptSkipsIt) {
  pelcor::testing::SetEnv("PELCOR_VIRTUAL_LATENCY_US", "1000000");
  struct Case {
    bool second_interrupt;
    std::string summary;
    std::string err;
    std::size_t lines;
  };
  const std::vector<Case> cases{
      {false, "512 captures, 1 FIFO overflows, captures lost after the last line",
       "pelcor: stopping, writing what the units still hold (Ctrl+C again to stop at once)\n"
       "pelcor: unit 0 Ch2: captures were lost after the last line of its file (a full FIFO or queue at "
       "the end of the run); no overflow mark in the file stands for them\n",
       513},
      {true, "0 captures, 0 FIFO overflows", "pelcor: stopping\n", 1},
  };
  for (const Case& c : cases) {
    virt::UnplugAll();
    Plug(0, {0, 3000, 0});
    clock_.interrupted = false;
    clock_.interrupt_at_ns = 0;  // at the first pause
    clock_.hard_stop = c.second_interrupt;
    const std::string name = c.second_interrupt ? "hard" : "drained";
    ASSERT_EQ(Run({"log", "--unit", "0", "--channel", "2", "--format", "csv", "--output", Path(name)}), 0)
        << err_;
    EXPECT_EQ(out_, "unit 0 Ch2: " + c.summary + ", " + Path(name + "_CH2_001.csv") + "\n");
    EXPECT_EQ(err_, c.err);
    const std::vector<std::string> lines = CrLfLines(ReadFileBytes(Path(name + "_CH2_001.csv")));
    EXPECT_EQ(lines.size(), c.lines) << name;
  }
  pelcor::testing::SetEnv("PELCOR_VIRTUAL_LATENCY_US", "");
}

// --verbose tells the scheduling the units were read at, also off a terminal (for the load-run
// scripts), and how the units were visited: at 1 s per transfer the stop command keeps the drain
// from the FIFO for more than a second, far longer than a FIFO lasts at 3000 Hz (171 ms).
TEST_F(CliTest, VerboseTellsTheGapThatFilledTheFifo) {
  pelcor::testing::SetEnv("PELCOR_VIRTUAL_LATENCY_US", "1000000");
  Plug(0, {0, 3000, 0});
  clock_.interrupt_at_ns = 0;
  ASSERT_EQ(Run({"log", "--unit", "0", "--channel", "2", "--verbose", "--output", Path("run")}), 0) << err_;
  pelcor::testing::SetEnv("PELCOR_VIRTUAL_LATENCY_US", "");
  std::smatch m;
  const std::regex line(
      "pelcor: unit 0 Ch2: 1 visits, 1 with a full FIFO; the longest gap between visits ([0-9.]+) ms, "
      "before a full FIFO ([0-9.]+) ms; 512 captures last 170.7 ms at the input's 3000 captures/s\n");
  ASSERT_TRUE(std::regex_search(err_, m, line)) << err_;
  EXPECT_GE(std::stod(m[2]), 1000.0);
  EXPECT_EQ(m[1], m[2]);
  EXPECT_NE(err_.find("pelcor: the units were read at normal scheduling\n"), std::string::npos) << err_;
}

#if !defined(_WIN32)  // Windows has no file size limit to set
// A file that stops growing (here: the file size limit, whose signal would end the process) ends the
// run with each refused file's name and the reason; every file holds whole lines up to its failure,
// and the summary counts what each file holds.
TEST_F(CliTest, WriteFailureStopsTheRunAndKeepsWholeLines) {
  Plug(0, {100, 100, 100});
  constexpr rlim_t kLimit = 3000;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const int code = Run({"log", "--unit", "0", "--channel", "1,2,3", "--duration", "60s", "--format", "csv",
                        "--output", Path("run")});
  setrlimit(RLIMIT_FSIZE, &saved);

  EXPECT_EQ(code, 2);
  std::string want_err, want_out;
  for (const char* ch : {"1", "2", "3"}) {
    const std::string path = Path(std::string("run_CH") + ch + "_001.csv");
    want_err += "pelcor: cannot write " + path + ": File too large\n";
    const std::string text = ReadFileBytes(path);
    EXPECT_LE(text.size(), kLimit);
    const std::vector<std::string> lines = CrLfLines(text);
    ASSERT_GT(lines.size(), 10u);
    for (uint64_t k = 1; k < lines.size(); ++k) {
      EXPECT_EQ(lines[k], CsvRow(k, k * 100000, 100000, "0.0100000", Seconds((k - 1) * 100000))) << path;
    }
    want_out += std::string("unit 0 Ch") + ch + ": " + std::to_string(lines.size() - 1) +
                " captures, 0 FIFO overflows, " + path + "\n";
  }
  EXPECT_EQ(err_, want_err);
  EXPECT_EQ(out_, want_out);
}
#endif

}  // namespace
}  // namespace pelcor_cli_test
