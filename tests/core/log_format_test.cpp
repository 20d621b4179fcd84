// The table of log file formats: every entry's writer and reader agree, a file is read with the
// format its first line names, a file of no format is refused with the reason, and names and
// extensions tell the formats apart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "log_text.h"
#include "pelcor/csv_format.h"
#include "pelcor/log_format.h"
#include "pelcor/log_reader.h"
#include "pelcor/log_writer.h"
#include "pelcor/timer_settings.h"

namespace pelcor::testing {
namespace {

namespace fs = std::filesystem;

TEST(LogFormats, NamesAndExtensionsAreDistinctAndFound) {
  std::set<std::string_view> names, extensions;
  for (const LogFormat& format : LogFormats()) {
    EXPECT_TRUE(names.insert(format.name).second) << format.name;
    EXPECT_TRUE(extensions.insert(format.extension).second) << format.name;
    EXPECT_EQ(FindLogFormat(format.name), &format) << format.name;
  }
  EXPECT_EQ(LogFormats().front().name, "dat");  // the default of `pelcor log --format`
  EXPECT_EQ(FindLogFormat("xml"), nullptr);
}

TEST(LogFormats, TheFirstLineChoosesTheFormat) {
  EXPECT_EQ(FormatOfFirstLine("index,timer,ticks,interval_s,time_s,fifo_overflow").name, "csv");
  EXPECT_EQ(FormatOfFirstLine("index,whatever").name, "csv");  // the csv reader then refuses the header
  EXPECT_EQ(FormatOfFirstLine("Mar-05 2024 02:07:09 PM").name, "dat");
  EXPECT_EQ(FormatOfFirstLine("").name, "dat");
}

// Each format writes a run's header and lines through its entry; the file read back is taken by the
// same entry, with the first interval (from timer value 0) apart and the others in order.
TEST(LogFormats, EveryEntryReadsBackWhatItWrites) {
  const fs::path folder =
      fs::temp_directory_path() /
      ("log_format_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  ASSERT_TRUE(fs::create_directory(folder));
  RunSettings settings;
  settings.start_time.tm_year = 124;
  settings.start_time.tm_mon = 2;
  settings.start_time.tm_mday = 5;
  settings.base_timer = 2;  // 10 us: one tick is 100 tenths of a microsecond
  settings.divider = 3;
  settings.edge = 1;
  // Captures across the wrap of the 32-bit timer.
  const std::vector<uint32_t> captures{1000, 3000, 4294967000u, 200};
  for (const LogFormat& format : LogFormats()) {
    for (int mode : {kModeHms, kModeSec, kModeMsec, kModeUsec}) {
      settings.display_mode = mode;
      const std::string path = (folder / (std::string(format.name) + std::to_string(mode))).string();
      {
        std::ofstream out(path, std::ios::binary);
        for (const std::string& line : format.header(settings)) out << line << "\r\n";
        CaptureLine capture;
        for (uint32_t value : captures) {
          ++capture.index;
          capture.previous = capture.capture;
          capture.capture = value;
          if (capture.index > 1) capture.elapsed_ticks += value - capture.previous;
          std::string line;
          format.line(capture, settings, line);
          out << line << "\r\n";
        }
      }
      LogData data;
      std::string error;
      ASSERT_EQ(ReadLogFile(path, &data, &error), ReadStatus::kDone) << error;
      EXPECT_EQ(data.format, &format) << path;
      EXPECT_EQ(data.first, 1000 * 100) << path;
      EXPECT_EQ(data.intervals.count(), 3u) << path;
      EXPECT_EQ(data.resolution, 100) << path;
      std::vector<int64_t> in_order;
      bool interrupted = false;
      const ReadOptions options;
      ASSERT_TRUE(PassOver(path, data, options, &error, &interrupted)([&in_order](int64_t value) {
        in_order.push_back(value);
      })) << error;
      EXPECT_EQ(in_order, (std::vector<int64_t>{2000 * 100, 4294964000LL * 100, 496LL * 100})) << path;
    }
  }
  std::error_code ignored;  // a leftover folder in the temporary folder harms no later test
  fs::remove_all(folder, ignored);
}

// A file that no entry claims goes to the default entry, whose reader refuses it at the first line
// that does not fit, naming the file, the line and what was expected there: nothing is counted.
TEST(LogFormats, AFileOfNoFormatIsRefusedWithTheReason) {
  const fs::path folder =
      fs::temp_directory_path() /
      ("log_format_refusal_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  ASSERT_TRUE(fs::create_directory(folder));
  const struct {
    const char* name;
    std::string text;
    std::string message;  // after the path
  } cases[] = {
      {"notes.txt", "shopping list\r\nmilk\r\n",
       ":2: not a dat header: line 2 names no base timer (\"基準タイマー = 100ns\")"},
      {"image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
       ":2: not a dat header: line 2 names no base timer"},
      {"other.csv", "index,time\r\n1,0.5\r\n",
       ":1: not a pelcor csv header (expected \"index,timer,ticks,interval_s,time_s,fifo_overflow\")"},
      {"one_line.log", "hello\n", ":1: a dat file has four header lines"},
      {"empty", "", ": the file is empty"},
  };
  for (const auto& c : cases) {
    const std::string path = (folder / c.name).string();
    std::ofstream(path, std::ios::binary) << c.text;
    LogData data;
    std::string error;
    EXPECT_EQ(ReadLogFile(path, &data, &error), ReadStatus::kFailed) << c.name;
    EXPECT_TRUE(error.starts_with(path + c.message)) << c.name << ": " << error;
    EXPECT_EQ(data.intervals.count(), 0u) << c.name;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// A channel's line writer writes straight into the file's buffer and may carry text from row to row;
// whatever the captures do, its file holds the bytes of its format's `line`, line for line: across
// the digit counts of the index, the timer and the time (9 -> 10, 99 -> 100, 9.9999999 -> 10.0000000
// s), the 32-bit timer's wrap, a time that goes back and large steps, at every base timer.
TEST(LogFormats, LineWritersWriteTheBytesOfTheFormatsLine) {
  const fs::path folder =
      fs::temp_directory_path() /
      ("line_writer_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  ASSERT_TRUE(fs::create_directory(folder));
  // A run as `pelcor log` numbers it: the timer values in order, and the time summed modulo 2^32.
  const auto run = [](std::vector<uint32_t> timers) {
    std::vector<CaptureLine> lines;
    CaptureLine capture;
    for (uint32_t timer : timers) {
      ++capture.index;
      capture.previous = capture.capture;
      capture.capture = timer;
      if (capture.index > 1) capture.elapsed_ticks += static_cast<uint32_t>(timer - capture.previous);
      capture.fifo_overflow = capture.index % 7 == 0;
      lines.push_back(capture);
    }
    return lines;
  };
  const auto steps = [](uint32_t first, uint32_t step, int count) {
    std::vector<uint32_t> timers{first};
    while (timers.size() < static_cast<std::size_t>(count)) timers.push_back(timers.back() + step);
    return timers;
  };
  const struct {
    const char* what;
    std::vector<CaptureLine> lines;
  } cases[] = {
      {"the index from 1 to 1002", run(steps(74000, 125, 1002))},
      {"the timer from 9 to 10 digits and on past its wrap", run(steps(999999000u, 1000000000u, 12))},
      {"the time across 10 and 100 s at 100 ns",
       run({0, 99999999u, 99999999u + 1u, 999999999u, 1000000000u, 4294967295u, 4294967295u, 9999999u, 0})},
      {"equal timer values, then one step of almost 2^32", run({5, 5, 5, 4, 3})},
      {"lines out of a run's order",
       {{18446744073709551615ull, 10, 0, 18446744073709551615ull, true},
        {1, 9, 0, 0, false},
        {2, 0, 9, 1152921504606846976ull, false},
        {3, 1, 0, 1152921504606846977ull, false},
        {1, 0, 0, 99, false}}},
  };
  for (const LogFormat& format : LogFormats()) {
    for (int base_timer = 0; base_timer < PELCOR_BASE_TIMERS; ++base_timer) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(format.name) + ", base timer " + std::to_string(base_timer) + ": " + c.what);
        RunSettings settings;
        settings.base_timer = base_timer;
        const std::string path = (folder / "lines").string();
        std::unique_ptr<LogWriter> writer;
        ASSERT_EQ(LogWriter::CreateNew(path, &writer), 0);
        const std::unique_ptr<LineWriter> lines = MakeLineWriter(format, settings);
        std::string expected;
        for (const CaptureLine& line : c.lines) {
          lines->Append(line, *writer);
          format.line(line, settings, expected);
          expected += "\r\n";
        }
        ASSERT_EQ(writer->Close(), 0);
        EXPECT_EQ(ReadFileBytes(path), expected);
        fs::remove(path);
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace pelcor::testing

namespace pelcor::testing {
namespace {

// A csv row's seconds carry as many decimals as the base timer resolves (100 ns .. 1 ms), the
// whole seconds as many digits as they need; the other fields are plain integers.
TEST(CsvRows, SecondsPerBaseTimerAndTheOverflowField) {
  struct Case {
    pelcor::CsvRow row;
    int base_timer;
    const char* expected;
  };
  const Case cases[] = {
      {{1, 10, 10, 0, false}, 0, "1,10,10,0.0000010,0.0000000,0"},
      {{2, 4294967295u, 4294967295u, 123456789012345ull, true},
       0,
       "2,4294967295,4294967295,429.4967295,12345678.9012345,1"},
      {{3, 7, 1234567, 1234567, false}, 1, "3,7,1234567,1.234567,1.234567,0"},
      {{18446744073709551615ull, 0, 100000, 99999, false},
       2,
       "18446744073709551615,0,100000,1.00000,0.99999,0"},
      {{4, 5, 5, 10005, false}, 3, "4,5,5,0.0005,1.0005,0"},
      {{5, 1, 1000, 4294967296ull, true}, 4, "5,1,1000,1.000,4294967.296,1"},
      // Numbers of 1 to 5, 8, 9, 16 and 17 digits, and zeros inside them.
      {{10, 100, 99, 1000, false}, 4, "10,100,99,0.099,1.000,0"},
      {{999, 9999, 10000, 10001, false}, 3, "999,9999,10000,1.0000,1.0001,0"},
      {{1001, 99999, 909, 10010, false}, 2, "1001,99999,909,0.00909,0.10010,0"},
      {{0, 99999999, 100000000, 99999999, false}, 0, "0,99999999,100000000,10.0000000,9.9999999,0"},
      {{9999999999999999ull, 100000001, 10203, 999999999999999999ull, false},
       0,
       "9999999999999999,100000001,10203,0.0010203,99999999999.9999999,0"},
      {{10000000000000000ull, 1000000000, 5, 10000000000000000ull, false},
       1,
       "10000000000000000,1000000000,5,0.000005,10000000000.000000,0"},
      {{100000000, 0, 0, 10000000000000001ull, true}, 3, "100000000,0,0,0.0000,1000000000000.0001,1"},
      {{12345678, 87654321, 1, 1234567890123456ull, false},
       4,
       "12345678,87654321,1,0.001,1234567890123.456,0"},
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    pelcor::AppendCsvRow(c.row, c.base_timer, out);
    EXPECT_EQ(out, std::string("kept:") + c.expected);
  }
}

}  // namespace
}  // namespace pelcor::testing
