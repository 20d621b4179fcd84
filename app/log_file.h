// The log files of logging channels: names, the program-wide table of file numbers (1 to 255), the
// four header lines, data lines, close. Every line ends with CR LF; text is written in code page 932
// (pelcor/cp932.h), with no byte-order mark; the lines are those of pelcor/dat_format.h. The files
// themselves are LogWriters: created new, never an existing file emptied, and never a torn line left
// behind.
#pragma once

#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pelcor/log_writer.h"

namespace pelcor {

// RunFileName(log_path, seq, kDatExtension)
QString LogFileName(const QString& log_path, int16_t seq);
// RunFileName(log_title, seq, kDatExtension)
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

// The program-wide table of open log files, numbered 1 to 255. GUI thread only.
class LogFiles {
 public:
  static LogFiles& Instance();

  // The lowest number from 1 to 255 that no open file uses; 0 when all are in use.
  int16_t FreeNumber() const;
  bool IsOpen(int16_t number) const;

  // Creates the file `path` new under `number` (a free one) and writes the four header lines. An
  // existing file is never opened or emptied: its name is refused ("同じ名前のファイルがあります").
  // On failure nothing stays open under that number, a file created here is removed again, and
  // *error says why in the user's words (for example "フォルダがありません").
  bool Open(int16_t number, const QString& path, const LogHeader& header, QString* error);
  // Open for the first free run number: LogFileName(log_path, seq) for seq = first .. last, skipping
  // every name that exists (an earlier run's file, this program's or another's). *seq and *path tell
  // the number and name used, or on failure the name that failed (the last one tried).
  bool OpenNextFree(int16_t number, const QString& log_path, int16_t first, int16_t last,
                    const LogHeader& header, int16_t* seq, QString* path, QString* error);
  // Appends one data line (text + CR LF), converted to the file encoding. The line is buffered
  // until Flush. Returns false when an earlier write of this file failed.
  bool AppendLine(int16_t number, std::string_view utf8_text, QString* error);
  // Lines appended since the last Flush.
  std::size_t PendingLines(int16_t number) const;
  // Hands every buffered line to the operating system, so that a crash of the program loses none.
  // When the disk refuses (full, a size limit), the file is cut back to its last whole line:
  // *lines_written (if given) says how many of the buffered lines it holds, the others are gone.
  bool Flush(int16_t number, QString* error, std::size_t* lines_written = nullptr);
  // Flushes and closes. Returns false (with *error) when buffered lines could not be written; the
  // number is free afterwards in every case.
  bool Close(int16_t number, QString* error = nullptr);

 private:
  LogFiles();
  ~LogFiles();
  // The open file under `number` that has had no failed write, or null with *error set.
  LogWriter* Writable(int16_t number, QString* error);
  // Whether `number` is one of 1..255 and free; else *error says so.
  bool UsableNumber(int16_t number, QString* error) const;
  std::array<std::unique_ptr<LogWriter>, 256> files_;  // index 1..255
};

// The reason of a failed file operation (an errno value), as the user reads it in a message.
QString FileErrorText(int error_number);

}  // namespace pelcor
