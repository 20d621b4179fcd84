// The log writer: files created new and never an existing one touched, the first free run number,
// and no torn line when the disk refuses a write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "full_disk.h"
#include "log_text.h"
#include "pelcor/log_writer.h"

namespace pelcor::testing {
namespace {

namespace fs = std::filesystem;

// Paths in the writer's interface are UTF-8; std::filesystem takes them as such from char8_t.
fs::path FromUtf8(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string ReadAll(const std::string& path) {
  return ReadFileBytes(FromUtf8(path));
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(FromUtf8(path), std::ios::binary) << bytes;
}

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path folder = fs::temp_directory_path() / ("log_writer_test_" + std::to_string(stamp));
    ASSERT_TRUE(fs::create_directory(folder));
    const std::u8string utf8 = folder.generic_u8string();
    folder_.assign(utf8.begin(), utf8.end());
  }
  void TearDown() override {
    std::error_code ignored;  // a leftover folder in the temporary folder harms no later test
    fs::remove_all(FromUtf8(folder_), ignored);
  }
  std::string Path(const std::string& name) {
    created_.push_back(folder_ + "/" + name);
    return created_.back();
  }
  std::string RunName(int seq) { return Path("run_CH1_" + SequenceText(seq) + ".dat"); }

  std::string folder_;
  std::vector<std::string> created_;
};

TEST(SequenceText, AtLeastThreeDigits) {
  struct Case {
    int seq;
    const char* text;
  };
  for (const Case& c : {Case{1, "001"}, Case{42, "042"}, Case{999, "999"}, Case{1000, "1000"},
                        Case{32767, "32767"}, Case{-7, "007"}})
    EXPECT_EQ(SequenceText(c.seq), c.text) << c.seq;
}

TEST_F(LogWriterTest, AnExistingFileIsNeverOpened) {
  const std::string path = Path("yesterday.dat");
  WriteAll(path, "measurements\r\n");
  std::unique_ptr<LogWriter> writer;
  EXPECT_EQ(LogWriter::CreateNew(path, &writer), EEXIST);
  EXPECT_EQ(writer, nullptr);
  EXPECT_EQ(ReadAll(path), "measurements\r\n");
}

// A name beyond ASCII is the file's name as given (on Windows: created through the wide-character
// calls, whatever the ANSI code page).
TEST_F(LogWriterTest, NamesBeyondAsciiAreKept) {
  const std::string folder = folder_ + "/\xE3\x83\xAD\xE3\x82\xB0";  // ログ
  ASSERT_TRUE(fs::create_directory(FromUtf8(folder)));
  const std::string path = folder + "/\xE6\xB8\xAC\xE5\xAE\x9A_CH1_001.dat";  // 測定_CH1_001.dat
  std::unique_ptr<LogWriter> writer;
  ASSERT_EQ(LogWriter::CreateNew(path, &writer), 0);
  writer->AppendLine("0.0100000");
  EXPECT_EQ(writer->Close(), 0);
  EXPECT_EQ(ReadAll(path), "0.0100000\r\n");
  std::unique_ptr<LogWriter> again;
  EXPECT_EQ(LogWriter::CreateNew(path, &again), EEXIST);
}

TEST_F(LogWriterTest, NextFreeNumberSkipsEveryTakenName) {
  for (int seq : {1, 2, 4}) WriteAll(RunName(seq), "earlier run " + std::to_string(seq));
  const auto name_for = [this](int seq) { return RunName(seq); };
  struct Case {
    int first;
    int last;
    int error;
    int seq;  // used, or the last tried
  };
  const std::vector<Case> cases{{1, 32767, 0, 3}, {4, 32767, 0, 5}, {1, 2, EEXIST, 2}, {6, 6, 0, 6}};
  for (const Case& c : cases) {
    std::unique_ptr<LogWriter> writer;
    LogWriter::Slot slot;
    EXPECT_EQ(LogWriter::CreateNextFree(name_for, c.first, c.last, &writer, &slot), c.error) << c.first;
    EXPECT_EQ(slot.seq, c.seq) << c.first;
    EXPECT_EQ(slot.path, RunName(c.seq)) << c.first;
    EXPECT_EQ(writer != nullptr, c.error == 0) << c.first;
    if (writer) {
      EXPECT_EQ(writer->Close(), 0);
    }
  }
  for (int seq : {1, 2, 4}) EXPECT_EQ(ReadAll(RunName(seq)), "earlier run " + std::to_string(seq));

  // Any other failure ends the search at the name that failed.
  std::unique_ptr<LogWriter> writer;
  LogWriter::Slot slot;
  EXPECT_EQ(LogWriter::CreateNextFree([this](int seq) { return folder_ + "/missing/" + SequenceText(seq); },
                                      1, 9, &writer, &slot),
            ENOENT);
  EXPECT_EQ(slot.seq, 1);
}

// Wherever the disk stops taking bytes, the file holds whole lines only, and the writer says how
// many of the buffered ones it holds: lines appended and lines written in place alike.
TEST_F(LogWriterTest, AWriteCutShortLeavesOnlyWholeLines) {
  if (!FileSizeLimit::kAvailable) GTEST_SKIP() << FileSizeLimit::kUnavailableReason;
  const std::string header = "header\r\n";
  const std::vector<std::string> lines{"1.0000 ms", "22.0000 ms", "333.0000 ms"};
  std::string all = header;
  for (const std::string& line : lines) all += line + "\r\n";

  for (const bool in_place : {false, true})
    for (std::size_t limit = header.size(); limit <= all.size(); ++limit) {
      SCOPED_TRACE("room for " + std::to_string(limit) + " bytes" +
                   (in_place ? ", lines written in place" : ""));
      const std::string path = Path("cut_" + std::to_string(limit) + (in_place ? "_in_place" : "") + ".dat");
      std::unique_ptr<LogWriter> writer;
      ASSERT_EQ(LogWriter::CreateNew(path, &writer), 0);
      writer->AppendLine("header");
      ASSERT_EQ(writer->Flush().error, 0);
      for (const std::string& line : lines) {
        if (in_place) {
          // More room than the line needs, as a writer of rows of varying length asks.
          char* const at = writer->LineRoom(line.size() + 64);
          writer->EndLine(std::copy(line.begin(), line.end(), at));
        } else {
          writer->AppendLine(line);
        }
      }

      std::size_t whole = 0;
      std::size_t end = header.size();
      while (whole < lines.size() && end + lines[whole].size() + 2 <= limit) end += lines[whole++].size() + 2;
      {
        FileSizeLimit room(limit);
        ASSERT_TRUE(room.active());
        const LogWriter::FlushResult result = writer->Flush();
        EXPECT_EQ(result.error, limit == all.size() ? 0 : EFBIG);
        EXPECT_EQ(result.lines_written, whole);
      }
      EXPECT_EQ(ReadAll(path), all.substr(0, end));
      EXPECT_EQ(writer->size(), end);

      // A failed writer writes nothing more, so no line ever follows a gap.
      writer->AppendLine("4444.0000 ms");
      EXPECT_EQ(writer->Flush().lines_written, limit == all.size() ? 1u : 0u);
      EXPECT_EQ(writer->Close(), limit == all.size() ? 0 : EFBIG);
    }
}

// The same on a real file system that fills up (ENOSPC), a line at a time as a run writes.
TEST_F(LogWriterTest, AFullDiskKeepsEveryWholeLineAndNoTornOne) {
  SmallDisk disk(64 * 1024);
  if (!disk.active()) GTEST_SKIP() << disk.why();
  const std::string path = disk.path() + "/run_CH1_001.dat";
  std::unique_ptr<LogWriter> writer;
  ASSERT_EQ(LogWriter::CreateNew(path, &writer), 0);
  std::size_t flushed_lines = 0;
  int error = 0;
  for (int tick = 0; tick < 10000 && error == 0; ++tick) {
    for (int k = 0; k < 37; ++k) writer->AppendLine("0時間0分0.0010000秒");
    const LogWriter::FlushResult result = writer->Flush();
    flushed_lines += result.lines_written;
    error = result.error;
  }
  EXPECT_EQ(error, ENOSPC);
  EXPECT_EQ(writer->Close(), ENOSPC);
  const std::string bytes = ReadAll(path);
  const std::string line = std::string("0時間0分0.0010000秒") + "\r\n";
  ASSERT_GT(flushed_lines, 0u);
  EXPECT_EQ(bytes.size(), flushed_lines * line.size());
  for (std::size_t at = 0; at + line.size() <= bytes.size(); at += line.size())
    ASSERT_EQ(bytes.compare(at, line.size(), line), 0) << "line at byte " << at;
  std::error_code ignored;  // the small disk goes with `disk`
  fs::remove(FromUtf8(path), ignored);
}

}  // namespace
}  // namespace pelcor::testing
