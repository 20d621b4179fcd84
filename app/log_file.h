// The log files of logging channels: names, the program-wide table of file numbers (1 to 255), the
// four header lines, data lines, close. Every line ends with CR LF; text is written in the system's
// ANSI code page (CP932 here, through iconv), with no byte-order mark.
#pragma once

#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelcor {

// "001" .. "999", then "1000", "1001", ... (at least three digits, no sign).
QString SequenceText(int16_t seq);
// log_path + "_" + SequenceText(seq) + ".dat"
QString LogFileName(const QString& log_path, int16_t seq);
// log_title + "_" + SequenceText(seq) + ".dat"
QString LogDisplayName(const QString& log_title, int16_t seq);

// Line 1 of a header: "mmm-dd yyyy hh:mm:ss AM/PM" with the given abbreviated month names
// (January first), the 12-hour clock (12 after midnight and noon), `time_separator` between the
// time fields and "AM"/"PM" in Latin capitals.
QString HeaderDateLine(const QDateTime& local_time, const std::array<QString, 12>& month_abbreviations,
                       const QString& time_separator);
// The month names and time separator of the user's settings (C / English: "Jan" .. "Dec", ":").
std::array<QString, 12> SystemMonthAbbreviations();
QString SystemTimeSeparator();

struct LogHeader {
  QDateTime local_time;     // when the header is written
  QString base_timer_text;  // "100ns" .. "1ms"
  QString divider_text;     // "1/1" .. "1/100000"
  bool rising_edge = true;
};
// The four header lines without line ends.
std::array<QString, 4> HeaderLines(const LogHeader& header);

// Converts UTF-8 text to the bytes written to a log file (CP932). Characters CP932 lacks become "?".
std::string ToFileEncoding(std::string_view utf8);

// The program-wide table of open log files, numbered 1 to 255. GUI thread only.
class LogFiles {
 public:
  static LogFiles& Instance();

  // The lowest number from 1 to 255 that no open file uses; 0 when all are in use.
  int16_t FreeNumber() const;
  bool IsOpen(int16_t number) const;

  // Creates the file, or empties an existing one, under `number` (a free one) and writes the four
  // header lines. On failure nothing stays open under that number and *error says why, in the
  // user's words (for example "フォルダがありません").
  bool Open(int16_t number, const QString& path, const LogHeader& header, QString* error);
  // Appends one data line (text + CR LF), converted to the file encoding. The line is buffered
  // until Flush. Returns false when an earlier write of this file failed.
  bool AppendLine(int16_t number, std::string_view utf8_text, QString* error);
  // Hands every buffered line to the operating system, so that a crash of the program loses none.
  bool Flush(int16_t number, QString* error);
  // Flushes and closes. Returns false (with *error) when buffered lines could not be written; the
  // number is free afterwards in every case.
  bool Close(int16_t number, QString* error = nullptr);

 private:
  LogFiles() = default;
  struct OpenFile;
  // The open file under `number` that has had no failed write, or null with *error set.
  OpenFile* Writable(int16_t number, QString* error);
  std::array<OpenFile*, 256> files_{};  // index 1..255
};

}  // namespace pelcor
