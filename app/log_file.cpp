// Log files: names, header and the program-wide table of open files.
//
// Lines are collected in memory and handed to the operating system at every Flush (the acquisition
// tick flushes once per tick), so a crash of the program loses at most the lines of the tick in
// progress, and each write error (a full disk, a vanished drive) is seen when it happens instead of
// at some later buffered flush.
#include "log_file.h"

#include <QFile>
#include <QLocale>

#include <cerrno>
#include <utility>

#include "pelcor/cp932.h"
#include "pelcor/dat_format.h"

namespace pelcor {

namespace {

constexpr int kFirstNumber = 1;
constexpr int kLastNumber = 255;

void SetError(QString* error, const QString& text) {
  if (error != nullptr) *error = text;
}

// The name as LogWriter takes it: UTF-8 on Windows, the file system's encoding elsewhere.
std::string NativePath(const QString& path) {
#ifdef _WIN32
  const QByteArray native = path.toUtf8();
#else
  const QByteArray native = QFile::encodeName(path);
#endif
  return std::string(native.constData(), static_cast<std::size_t>(native.size()));
}

// Writes the header lines into a file just created. 0 or an errno value; on failure the file is
// removed, since a file without its header belongs to no run.
int WriteHeader(LogWriter& writer, const LogHeader& header) {
  for (const QString& line : HeaderLines(header)) {
    const QByteArray utf8 = line.toUtf8();
    writer.AppendLine(ToCp932(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
  }
  const LogWriter::FlushResult flushed = writer.Flush();
  if (flushed.error != 0) writer.CloseAndRemove();
  return flushed.error;
}

}  // namespace

QString FileErrorText(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      return QStringLiteral("フォルダがありません");
    case EACCES:
    case EPERM:
      return QStringLiteral("書き込みの権限がありません");
#ifdef EROFS
    case EROFS:
      return QStringLiteral("書き込みできない場所です");
#endif
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return QStringLiteral("ディスクの空きがありません");
    case EEXIST:
      return QStringLiteral("同じ名前のファイルがあります");
    case EISDIR:
      return QStringLiteral("同じ名前のフォルダがあります");
    case ENAMETOOLONG:
      return QStringLiteral("ファイル名が長すぎます");
    case EFBIG:
      return QStringLiteral("ファイルが大きすぎます");
    case EMFILE:
    case ENFILE:
      return QStringLiteral("開いているファイルが多すぎます");
    case EIO:
      return QStringLiteral("入出力エラーです");
    default:
      return QStringLiteral("エラー番号 %1").arg(error_number);
  }
}

// ---- names ----

QString LogFileName(const QString& log_path, int16_t seq) {
  return QString::fromStdString(RunFileName(log_path.toStdString(), seq, kDatExtension));
}

QString LogDisplayName(const QString& log_title, int16_t seq) {
  return QString::fromStdString(RunFileName(log_title.toStdString(), seq, kDatExtension));
}

// ---- header ----

QString HeaderDateLine(const QDateTime& local_time, const std::array<QString, 12>& month_abbreviations,
                       const QString& time_separator) {
  const QDate date = local_time.date();
  const QTime time = local_time.time();
  std::array<std::string, 12> months;
  for (std::size_t m = 0; m < months.size(); ++m) months[m] = month_abbreviations[m].toStdString();
  const HeaderTime fields{date.year(), date.month(), date.day(), time.hour(), time.minute(), time.second()};
  return QString::fromStdString(pelcor::HeaderDateLine(fields, months, time_separator.toStdString()));
}

std::array<QString, 12> SystemMonthAbbreviations() {
  const QLocale locale = QLocale::system();
  std::array<QString, 12> names;
  for (int m = 1; m <= 12; ++m)
    names[static_cast<std::size_t>(m - 1)] = locale.monthName(m, QLocale::ShortFormat);
  return names;
}

QString SystemTimeSeparator() {
  // The locale offers its time pattern, not its separator: take what stands between the hour and
  // the minute field of the pattern.
  const QString format = QLocale::system().timeFormat(QLocale::LongFormat);
  qsizetype i = 0;
  while (i < format.size() && format[i] != QLatin1Char('h') && format[i] != QLatin1Char('H')) {
    if (format[i] == QLatin1Char('\'')) {  // skip quoted text
      ++i;
      while (i < format.size() && format[i] != QLatin1Char('\'')) ++i;
    }
    ++i;
  }
  while (i < format.size() && (format[i] == QLatin1Char('h') || format[i] == QLatin1Char('H'))) ++i;
  QString separator;
  while (i < format.size() && format[i] != QLatin1Char('m') && format[i] != QLatin1Char('\'') &&
         !format[i].isLetterOrNumber())
    separator += format[i++];
  return separator.isEmpty() ? QStringLiteral(":") : separator;
}

std::array<QString, 4> HeaderLines(const LogHeader& header) {
  const std::array<std::string, kDatHeaderLines> lines = DatHeaderLines(
      HeaderDateLine(header.local_time, SystemMonthAbbreviations(), SystemTimeSeparator()).toStdString(),
      header.base_timer_text.toStdString(), header.divider_text.toStdString(), header.rising_edge);
  std::array<QString, 4> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = QString::fromStdString(lines[i]);
  return texts;
}

// ---- the table of open files ----

LogFiles::LogFiles() = default;
LogFiles::~LogFiles() = default;

LogFiles& LogFiles::Instance() {
  static LogFiles files;
  return files;
}

int16_t LogFiles::FreeNumber() const {
  for (int n = kFirstNumber; n <= kLastNumber; ++n)
    if (files_[static_cast<std::size_t>(n)] == nullptr) return static_cast<int16_t>(n);
  return 0;
}

bool LogFiles::IsOpen(int16_t number) const {
  return number >= kFirstNumber && number <= kLastNumber &&
         files_[static_cast<std::size_t>(number)] != nullptr;
}

bool LogFiles::UsableNumber(int16_t number, QString* error) const {
  if (number >= kFirstNumber && number <= kLastNumber && !IsOpen(number)) return true;
  SetError(error, QStringLiteral("ファイル番号 %1 は使えません").arg(number));
  return false;
}

bool LogFiles::Open(int16_t number, const QString& path, const LogHeader& header, QString* error) {
  if (!UsableNumber(number, error)) return false;
  std::unique_ptr<LogWriter> writer;
  int result = LogWriter::CreateNew(NativePath(path), &writer);
  if (result == 0) result = WriteHeader(*writer, header);
  if (result != 0) {
    SetError(error, FileErrorText(result));
    return false;
  }
  files_[static_cast<std::size_t>(number)] = std::move(writer);
  return true;
}

bool LogFiles::OpenNextFree(int16_t number, const QString& log_path, int16_t first, int16_t last,
                            const LogHeader& header, int16_t* seq, QString* path, QString* error) {
  if (!UsableNumber(number, error)) return false;
  std::unique_ptr<LogWriter> writer;
  LogWriter::Slot slot;
  const auto name_for = [&log_path](int n) {
    return NativePath(LogFileName(log_path, static_cast<int16_t>(n)));
  };
  int result = LogWriter::CreateNextFree(name_for, first, last, &writer, &slot);
  *seq = static_cast<int16_t>(slot.seq);
  *path = LogFileName(log_path, *seq);
  if (result == EEXIST) {
    SetError(error, QStringLiteral("空いているログファイル番号がありません"));
    return false;
  }
  if (result == 0) result = WriteHeader(*writer, header);
  if (result != 0) {
    SetError(error, FileErrorText(result));
    return false;
  }
  files_[static_cast<std::size_t>(number)] = std::move(writer);
  return true;
}

LogWriter* LogFiles::Writable(int16_t number, QString* error) {
  if (!IsOpen(number)) {
    SetError(error, QStringLiteral("ログファイルが開かれていません"));
    return nullptr;
  }
  LogWriter* file = files_[static_cast<std::size_t>(number)].get();
  if (file->error() != 0) {
    SetError(error, FileErrorText(file->error()));
    return nullptr;
  }
  return file;
}

bool LogFiles::AppendLine(int16_t number, std::string_view utf8_text, QString* error) {
  LogWriter* file = Writable(number, error);
  if (file == nullptr) return false;
  thread_local std::string encoded;
  encoded.clear();
  AppendCp932(utf8_text, encoded);
  file->AppendLine(encoded);
  return true;
}

std::size_t LogFiles::PendingLines(int16_t number) const {
  return IsOpen(number) ? files_[static_cast<std::size_t>(number)]->PendingLines() : 0;
}

bool LogFiles::Flush(int16_t number, QString* error, std::size_t* lines_written) {
  if (lines_written != nullptr) *lines_written = 0;
  LogWriter* file = Writable(number, error);
  if (file == nullptr) return false;
  const LogWriter::FlushResult result = file->Flush();
  if (lines_written != nullptr) *lines_written = result.lines_written;
  if (result.error != 0) {
    SetError(error, FileErrorText(result.error));
    return false;
  }
  return true;
}

bool LogFiles::Close(int16_t number, QString* error) {
  if (!IsOpen(number)) return true;
  std::unique_ptr<LogWriter> file = std::move(files_[static_cast<std::size_t>(number)]);
  const int result = file->Close();
  if (result != 0) {
    SetError(error, FileErrorText(result));
    return false;
  }
  return true;
}

}  // namespace pelcor
