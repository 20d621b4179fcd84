// Log file names, header lines, encoding and the table of open files.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <string>
#include <vector>

#include "log_file.h"
#include "test_support.h"

namespace pelcor::testing {
namespace {

const std::array<QString, 12> kEnglishMonths{
    QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"), QStringLiteral("Apr"),
    QStringLiteral("May"), QStringLiteral("Jun"), QStringLiteral("Jul"), QStringLiteral("Aug"),
    QStringLiteral("Sep"), QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};

QDateTime At(int year, int month, int day, int hour, int minute, int second) {
  return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

// CP932 bytes of the header labels.
const std::string kBaseTimerLabel = "\x8a\xee\x8f\x80\x83\x5e\x83\x43\x83\x7d\x81\x5b = ";  // 基準タイマー =
const std::string kDividerLabel = "\x95\xaa\x8e\xfc\x8a\xed = ";                            // 分周器 =
const std::string kEdgeLabel = "\x93\xfc\x97\xcd\x83\x47\x83\x62\x83\x57 = ";  // 入力エッジ =
const std::string kRising = "\x97\xa7\x82\xbf\x8f\xe3\x82\xaa\x82\xe8";        // 立ち上がり
const std::string kFalling = "\x97\xa7\x89\xba\x82\xe8";                       // 立下り

TEST(LogNames, SequenceTextAndNames) {
  struct Case {
    int16_t seq;
    const char* text;
  };
  for (const Case& c : {Case{1, "001"}, Case{2, "002"}, Case{42, "042"}, Case{999, "999"}, Case{1000, "1000"},
                        Case{32767, "32767"}}) {
    EXPECT_EQ(SequenceText(c.seq), c.text) << c.seq;
  }
  EXPECT_EQ(LogFileName(QStringLiteral("/data/run_CH2"), 3), QStringLiteral("/data/run_CH2_003.dat"));
  EXPECT_EQ(LogFileName(QStringLiteral("/data/run.txt_CH1"), 1), QStringLiteral("/data/run.txt_CH1_001.dat"));
  EXPECT_EQ(LogFileName(QStringLiteral("/data/run_CH1"), 1000), QStringLiteral("/data/run_CH1_1000.dat"));
  EXPECT_EQ(LogDisplayName(QStringLiteral("run_CH2"), 3), QStringLiteral("run_CH2_003.dat"));
  EXPECT_EQ(LogDisplayName(QStringLiteral("run.txt_CH3"), 12), QStringLiteral("run.txt_CH3_012.dat"));
}

TEST(HeaderDateLine, TwelveHourClockWithLatinAmPm) {
  struct Case {
    QDateTime time;
    const char* line;
  };
  const std::vector<Case> cases{
      {At(2024, 3, 5, 14, 7, 9), "Mar-05 2024 02:07:09 PM"},
      {At(2024, 1, 1, 0, 0, 0), "Jan-01 2024 12:00:00 AM"},
      {At(2024, 6, 30, 0, 59, 59), "Jun-30 2024 12:59:59 AM"},
      {At(2024, 7, 4, 11, 59, 59), "Jul-04 2024 11:59:59 AM"},
      {At(2024, 7, 4, 12, 0, 0), "Jul-04 2024 12:00:00 PM"},
      {At(2023, 12, 31, 23, 59, 58), "Dec-31 2023 11:59:58 PM"},
      {At(999, 9, 9, 9, 9, 9), "Sep-09 0999 09:09:09 AM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeaderDateLine(c.time, kEnglishMonths, QStringLiteral(":")), QString::fromLatin1(c.line))
        << c.time.toString(Qt::ISODate).toStdString();
  }
}

TEST(HeaderDateLine, UsesTheGivenMonthNamesAndSeparator) {
  std::array<QString, 12> japanese;
  for (int m = 1; m <= 12; ++m) japanese[static_cast<std::size_t>(m - 1)] = QStringLiteral("%1月").arg(m);
  EXPECT_EQ(HeaderDateLine(At(2024, 3, 5, 14, 7, 9), japanese, QStringLiteral(".")),
            QStringLiteral("3月-05 2024 02.07.09 PM"));
}

TEST(HeaderDateLine, CLocaleGivesEnglishMonthsAndColon) {
  EXPECT_EQ(SystemMonthAbbreviations(), kEnglishMonths);
  EXPECT_EQ(SystemTimeSeparator(), QStringLiteral(":"));
}

class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.isValid()); }
  void TearDown() override {
    for (int n = 1; n <= 255; ++n) {
      const auto number = static_cast<int16_t>(n);
      if (files_.IsOpen(number)) {
        ADD_FAILURE() << "file number " << n << " left open";
        files_.Close(number);
      }
    }
  }
  QString Path(const char* name) const { return folder_.filePath(QString::fromUtf8(name)); }

  static LogHeader Header(bool rising) {
    return {At(2024, 3, 5, 14, 7, 9), QStringLiteral("100us"), QStringLiteral("1/1000"), rising};
  }

  LogFiles& files_ = LogFiles::Instance();
  QTemporaryDir folder_;
};

TEST_F(LogFilesTest, WritesHeaderAndDataLinesExactly) {
  const QString path = Path("run_CH1_001.dat");
  const int16_t n = files_.FreeNumber();
  ASSERT_EQ(n, 1);
  QString error;
  ASSERT_TRUE(files_.Open(n, path, Header(false), &error)) << error.toStdString();
  EXPECT_TRUE(files_.IsOpen(n));
  ASSERT_TRUE(files_.AppendLine(n, "12.5 μs", &error));
  ASSERT_TRUE(files_.AppendLine(n, "0時間7分9.4967295秒", &error));
  ASSERT_TRUE(files_.Close(n, &error)) << error.toStdString();
  EXPECT_FALSE(files_.IsOpen(n));

  const std::string expected = "Mar-05 2024 02:07:09 PM\r\n" + kBaseTimerLabel + "100us\r\n" + kDividerLabel +
                               "1/1000\r\n" + kEdgeLabel + kFalling + "\r\n" + "12.5 \x83\xca" + "s\r\n" +
                               "0\x8e\x9e\x8a\xd4" + "7\x95\xaa" + "9.4967295\x95\x62\r\n";
  EXPECT_EQ(Hex(ReadBytes(path)), Hex(expected));
}

// An existing file of the name is never opened, let alone emptied: the name is refused, the file
// keeps every byte, and the search for a free run number moves past it.
TEST_F(LogFilesTest, ExistingFilesAreNeverOpenedAndTheNextFreeNumberIsTaken) {
  const std::string earlier(5000, 'x');
  for (const char* name : {"run_CH1_001.dat", "run_CH1_002.dat", "run_CH1_004.dat"}) {
    QFile old(Path(name));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(earlier.c_str());
  }
  QString error;
  EXPECT_FALSE(files_.Open(1, Path("run_CH1_001.dat"), Header(true), &error));
  EXPECT_EQ(error, QStringLiteral("同じ名前のファイルがあります"));
  EXPECT_FALSE(files_.IsOpen(1));

  int16_t seq = 0;
  QString path;
  ASSERT_TRUE(files_.OpenNextFree(1, Path("run_CH1"), 1, 32767, Header(true), &seq, &path, &error))
      << error.toStdString();
  EXPECT_EQ(seq, 3);
  EXPECT_EQ(path, Path("run_CH1_003.dat"));
  ASSERT_TRUE(files_.OpenNextFree(2, Path("run_CH1"), 4, 32767, Header(true), &seq, &path, &error));
  EXPECT_EQ(seq, 5) << "a name taken meanwhile is skipped as well";
  ASSERT_TRUE(files_.Close(1));
  ASSERT_TRUE(files_.Close(2));
  EXPECT_EQ(Hex(ReadBytes(Path("run_CH1_003.dat"))),
            Hex("Mar-05 2024 02:07:09 PM\r\n" + kBaseTimerLabel + "100us\r\n" + kDividerLabel + "1/1000\r\n" +
                kEdgeLabel + kRising + "\r\n"));
  for (const char* name : {"run_CH1_001.dat", "run_CH1_002.dat", "run_CH1_004.dat"})
    EXPECT_EQ(ReadBytes(Path(name)), earlier) << name;

  // Every number up to the last one taken: the start fails and says so.
  EXPECT_FALSE(files_.OpenNextFree(1, Path("run_CH1"), 1, 2, Header(true), &seq, &path, &error));
  EXPECT_EQ(error, QStringLiteral("空いているログファイル番号がありません"));
  EXPECT_FALSE(files_.IsOpen(1));
}

TEST_F(LogFilesTest, NumbersAreTheLowestFree) {
  QString error;
  const char* names[] = {"a", "b", "c"};
  for (int k = 0; k < 3; ++k) {
    const int16_t n = files_.FreeNumber();
    EXPECT_EQ(n, k + 1);
    ASSERT_TRUE(files_.Open(n, Path(names[k]), Header(true), &error)) << error.toStdString();
  }
  ASSERT_TRUE(files_.Close(2));
  EXPECT_FALSE(files_.IsOpen(2));
  EXPECT_EQ(files_.FreeNumber(), 2);
  EXPECT_FALSE(files_.Open(3, Path("d"), Header(true), &error)) << "number 3 is taken";
  EXPECT_FALSE(files_.IsOpen(0));
  EXPECT_FALSE(files_.IsOpen(256));
  ASSERT_TRUE(files_.Close(1));
  ASSERT_TRUE(files_.Close(3));
  EXPECT_EQ(files_.FreeNumber(), 1);
}

// What a tick appends reaches the operating system at its Flush, so a crash of the program after
// a tick loses none of that tick's lines.
TEST_F(LogFilesTest, LinesReachTheFileAtFlush) {
  const QString path = Path("flush.dat");
  const int16_t n = files_.FreeNumber();
  QString error;
  ASSERT_TRUE(files_.Open(n, path, Header(true), &error));
  const std::size_t header_size = ReadBytes(path).size();
  ASSERT_TRUE(files_.AppendLine(n, "1.0000 ms", &error));
  ASSERT_TRUE(files_.AppendLine(n, "2.0000 ms", &error));
  EXPECT_EQ(ReadBytes(path).size(), header_size) << "appended lines are collected until Flush";
  ASSERT_TRUE(files_.Flush(n, &error));
  EXPECT_EQ(ReadBytes(path).substr(header_size), "1.0000 ms\r\n2.0000 ms\r\n");
  ASSERT_TRUE(files_.AppendLine(n, "3.0000 ms", &error));
  ASSERT_TRUE(files_.Close(n, &error));
  EXPECT_EQ(ReadBytes(path).substr(header_size), "1.0000 ms\r\n2.0000 ms\r\n3.0000 ms\r\n");
}

TEST_F(LogFilesTest, OpenFailuresHoldNoNumber) {
  struct Case {
    QString path;
    QString reason;
  };
  const std::vector<Case> cases{
      {Path("missing/run_CH1_001.dat"), QStringLiteral("フォルダがありません")},
      {UnwritableFolder(folder_.path()) + QStringLiteral("/run_CH1_001.dat"),
       QStringLiteral("書き込みの権限がありません")},
      {folder_.path(), QStringLiteral("同じ名前のファイルがあります")},
  };
  for (const Case& c : cases) {
    const int16_t n = files_.FreeNumber();
    QString error;
    EXPECT_FALSE(files_.Open(n, c.path, Header(true), &error)) << c.path.toStdString();
    EXPECT_EQ(error, c.reason) << c.path.toStdString();
    EXPECT_FALSE(files_.IsOpen(n)) << c.path.toStdString();
    EXPECT_EQ(files_.FreeNumber(), n) << c.path.toStdString();
  }
}

// A disk too full for the header: no file of the run is left behind.
TEST_F(LogFilesTest, AFileWhoseHeaderCannotBeWrittenIsRemoved) {
  const QString path = Path("no_room.dat");
  QString error;
  {
    FileSizeLimit limit(40);
    ASSERT_TRUE(limit.active());
    EXPECT_FALSE(files_.Open(1, path, Header(true), &error));
  }
  EXPECT_EQ(error, QStringLiteral("ファイルが大きすぎます"));
  EXPECT_FALSE(files_.IsOpen(1));
  EXPECT_FALSE(QFile::exists(path));
}

// A disk that fills while the file is open: the failed Flush says why, and so does every later
// call, since the file now lacks lines.
TEST_F(LogFilesTest, AWriteFailureAfterOpenIsReportedUntilClose) {
  const QString path = Path("full.dat");
  QString error;
  ASSERT_TRUE(files_.Open(1, path, Header(true), &error));
  const std::size_t header_size = ReadBytes(path).size();
  {
    FileSizeLimit limit(header_size + 12);
    ASSERT_TRUE(limit.active());
    ASSERT_TRUE(files_.AppendLine(1, "1.0000 ms", &error));  // fits
    ASSERT_TRUE(files_.AppendLine(1, "2.0000 ms", &error));  // does not
    EXPECT_FALSE(files_.Flush(1, &error));
    EXPECT_EQ(error, QStringLiteral("ファイルが大きすぎます"));
    error.clear();
    EXPECT_FALSE(files_.AppendLine(1, "3.0000 ms", &error));
    EXPECT_EQ(error, QStringLiteral("ファイルが大きすぎます"));
    error.clear();
    EXPECT_FALSE(files_.Flush(1, &error));
    EXPECT_FALSE(error.isEmpty());
  }
  error.clear();
  EXPECT_FALSE(files_.Close(1, &error));
  EXPECT_EQ(error, QStringLiteral("ファイルが大きすぎます"));
  EXPECT_FALSE(files_.IsOpen(1));
  EXPECT_EQ(ReadBytes(path).substr(header_size), "1.0000 ms\r\n") << "the torn second line is cut off";
}

}  // namespace
}  // namespace pelcor::testing
