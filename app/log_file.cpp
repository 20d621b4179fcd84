// Log files: names, header, encoding and the program-wide table of open files.
//
// Lines are collected in memory and handed to the operating system with write(2) at every Flush
// (the acquisition tick flushes once per tick), so a crash of the program loses at most the lines
// of the tick in progress, and each write error (a full disk, a vanished drive) is seen when it
// happens instead of at some later buffered flush.
#include "log_file.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>
#endif

namespace pelcor {

namespace {

constexpr int kFirstNumber = 1;
constexpr int kLastNumber = 255;
constexpr std::string_view kLineEnd = "\r\n";

// ---- file primitives (POSIX; the Windows C runtime where there is no POSIX) ----

#ifdef _WIN32
int OpenForWriting(const QString& path) {
  return _wopen(reinterpret_cast<const wchar_t*>(path.utf16()), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                _S_IREAD | _S_IWRITE);
}
long long WriteSome(int fd, const char* data, std::size_t size) {
  const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
  return _write(fd, data, chunk);
}
int CloseFile(int fd) {
  return _close(fd);
}
#else
int OpenForWriting(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  return ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}
long long WriteSome(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}
int CloseFile(int fd) {
  return ::close(fd);
}
#endif

// The reason of a failed file operation, as the user reads it in the message.
QString ReasonText(int error_number) {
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

void SetError(QString* error, const QString& text) {
  if (error != nullptr) *error = text;
}

// ---- encoding ----

// The non-ASCII characters of data lines ("μs", "時間", "分", "秒") with their code page 932
// bytes, so that the usual line needs no converter call.
struct KnownChar {
  std::string_view utf8;
  std::string_view cp932;
};
constexpr KnownChar kKnownChars[] = {
    {"\xCE\xBC", "\x83\xCA"},      // μ
    {"\xE6\x99\x82", "\x8E\x9E"},  // 時
    {"\xE9\x96\x93", "\x8A\xD4"},  // 間
    {"\xE5\x88\x86", "\x95\xAA"},  // 分
    {"\xE7\xA7\x92", "\x95\x62"},  // 秒
};

// Appends the CP932 form of `utf8` to `out` when it holds nothing but ASCII and the known
// characters; returns false (with `out` unchanged) otherwise.
bool EncodeKnown(std::string_view utf8, std::string& out) {
  const std::size_t start = out.size();
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    bool matched = false;
#ifndef _WIN32  // the ANSI code page of a Windows system need not be 932
    for (const KnownChar& known : kKnownChars) {
      if (utf8.substr(i, known.utf8.size()) == known.utf8) {
        out.append(known.cp932);
        i += known.utf8.size();
        matched = true;
        break;
      }
    }
#endif
    if (!matched) {
      out.resize(start);
      return false;
    }
  }
  return true;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

#ifdef _WIN32
void EncodeGeneral(std::string_view utf8, std::string& out) {
  const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  const auto* wide = reinterpret_cast<const wchar_t*>(text.utf16());
  const int wide_len = static_cast<int>(text.size());
  if (wide_len == 0) return;
  const int needed = WideCharToMultiByte(CP_ACP, 0, wide, wide_len, nullptr, 0, "?", nullptr);
  if (needed <= 0) return;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(needed));
  WideCharToMultiByte(CP_ACP, 0, wide, wide_len, out.data() + start, needed, "?", nullptr);
}
#else
// One converter per thread, opened at first use and kept: opening one costs far more than a line.
class Cp932Converter {
 public:
  Cp932Converter() : cd_(iconv_open("CP932", "UTF-8")) {}
  ~Cp932Converter() {
    if (valid()) iconv_close(cd_);
  }
  Cp932Converter(const Cp932Converter&) = delete;
  Cp932Converter& operator=(const Cp932Converter&) = delete;

  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  void Convert(std::string_view utf8, std::string& out) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // iconv takes a non-const input pointer but does not write through it.
    char* in = const_cast<char*>(utf8.data());
    std::size_t in_left = utf8.size();
    while (in_left > 0) {
      char buffer[256];
      char* dst = buffer;
      std::size_t dst_left = sizeof buffer;
      const std::size_t result = iconv(cd_, &in, &in_left, &dst, &dst_left);
      const int err = errno;
      out.append(buffer, static_cast<std::size_t>(dst - buffer));
      if (result != static_cast<std::size_t>(-1) || err == E2BIG) continue;
      // A character that CP932 lacks, or broken UTF-8: one "?" and on with the next character.
      out.push_back('?');
      const std::size_t skip = err == EINVAL ? in_left : Utf8Length(static_cast<unsigned char>(*in));
      const std::size_t step = skip < in_left ? skip : in_left;
      in += step;
      in_left -= step;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
  }

 private:
  iconv_t cd_;
};

void EncodeGeneral(std::string_view utf8, std::string& out) {
  thread_local Cp932Converter converter;
  if (converter.valid()) {
    converter.Convert(utf8, out);
    return;
  }
  // No converter on this system: ASCII passes, everything else becomes "?".
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    out.push_back(byte < 0x80 ? static_cast<char>(byte) : '?');
    i += Utf8Length(byte);
  }
}
#endif

void AppendEncoded(std::string_view utf8, std::string& out) {
  if (!EncodeKnown(utf8, out)) EncodeGeneral(utf8, out);
}

QString TwoDigits(int value) {
  return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

}  // namespace

// ---- names ----

QString SequenceText(int16_t seq) {
  const int magnitude = seq < 0 ? -static_cast<int>(seq) : seq;
  return QStringLiteral("%1").arg(magnitude, 3, 10, QLatin1Char('0'));
}

QString LogFileName(const QString& log_path, int16_t seq) {
  return log_path + QLatin1Char('_') + SequenceText(seq) + QStringLiteral(".dat");
}

QString LogDisplayName(const QString& log_title, int16_t seq) {
  return log_title + QLatin1Char('_') + SequenceText(seq) + QStringLiteral(".dat");
}

// ---- header ----

QString HeaderDateLine(const QDateTime& local_time, const std::array<QString, 12>& month_abbreviations,
                       const QString& time_separator) {
  const QDate date = local_time.date();
  const QTime time = local_time.time();
  const int month = date.month();
  const QString month_name =
      month >= 1 && month <= 12 ? month_abbreviations[static_cast<std::size_t>(month - 1)] : QString();
  const int hour = time.hour();
  const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
  return month_name + QLatin1Char('-') + TwoDigits(date.day()) + QLatin1Char(' ') +
         QStringLiteral("%1").arg(date.year(), 4, 10, QLatin1Char('0')) + QLatin1Char(' ') +
         TwoDigits(hour12) + time_separator + TwoDigits(time.minute()) + time_separator +
         TwoDigits(time.second()) + (hour < 12 ? QStringLiteral(" AM") : QStringLiteral(" PM"));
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
  return {
      HeaderDateLine(header.local_time, SystemMonthAbbreviations(), SystemTimeSeparator()),
      QStringLiteral("基準タイマー = ") + header.base_timer_text,
      QStringLiteral("分周器 = ") + header.divider_text,
      header.rising_edge ? QStringLiteral("入力エッジ = 立ち上がり") : QStringLiteral("入力エッジ = 立下り"),
  };
}

std::string ToFileEncoding(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  AppendEncoded(utf8, out);
  return out;
}

// ---- the table of open files ----

struct LogFiles::OpenFile {
  int fd = -1;
  QString canonical_path;  // to refuse opening the same file twice
  std::string pending;     // encoded lines not yet handed to the system
  bool failed = false;     // a write failed: lines are missing from the file
  QString error;           // why, for every later call
};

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

bool LogFiles::Open(int16_t number, const QString& path, const LogHeader& header, QString* error) {
  if (number < kFirstNumber || number > kLastNumber || IsOpen(number)) {
    SetError(error, QStringLiteral("ファイル番号 %1 は使えません").arg(number));
    return false;
  }
  // Two runs writing into one file would interleave their lines: refuse before emptying it.
  const QString existing = QFileInfo(path).canonicalFilePath();
  if (!existing.isEmpty()) {
    for (const OpenFile* file : files_) {
      if (file != nullptr && file->canonical_path == existing) {
        SetError(error, QStringLiteral("同じ名前のファイルが既に開かれています"));
        return false;
      }
    }
  }
  const int fd = OpenForWriting(path);
  if (fd < 0) {
    SetError(error, ReasonText(errno));
    return false;
  }
  auto* file = new OpenFile;
  file->fd = fd;
  file->canonical_path = QFileInfo(path).canonicalFilePath();
  files_[static_cast<std::size_t>(number)] = file;

  for (const QString& line : HeaderLines(header)) {
    const QByteArray utf8 = line.toUtf8();
    AppendEncoded(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), file->pending);
    file->pending.append(kLineEnd);
  }
  QString reason;
  if (!Flush(number, &reason)) {
    (void)Close(number);  // the header's failure is the one to report
    SetError(error, reason);
    return false;
  }
  return true;
}

LogFiles::OpenFile* LogFiles::Writable(int16_t number, QString* error) {
  if (!IsOpen(number)) {
    SetError(error, QStringLiteral("ログファイルが開かれていません"));
    return nullptr;
  }
  OpenFile* file = files_[static_cast<std::size_t>(number)];
  if (file->failed) {
    SetError(error, file->error);
    return nullptr;
  }
  return file;
}

bool LogFiles::AppendLine(int16_t number, std::string_view utf8_text, QString* error) {
  OpenFile* writable = Writable(number, error);
  if (writable == nullptr) return false;
  OpenFile& file = *writable;
  AppendEncoded(utf8_text, file.pending);
  file.pending.append(kLineEnd);
  return true;
}

bool LogFiles::Flush(int16_t number, QString* error) {
  OpenFile* writable = Writable(number, error);
  if (writable == nullptr) return false;
  OpenFile& file = *writable;
  std::size_t done = 0;
  while (done < file.pending.size()) {
    const long long written = WriteSome(file.fd, file.pending.data() + done, file.pending.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    // The file now lacks lines; later lines are dropped rather than written after a gap.
    file.failed = true;
    file.error = ReasonText(written < 0 ? errno : EIO);
    file.pending.clear();
    SetError(error, file.error);
    return false;
  }
  file.pending.clear();
  return true;
}

bool LogFiles::Close(int16_t number, QString* error) {
  if (!IsOpen(number)) return true;
  QString reason;
  bool ok = Flush(number, &reason);
  OpenFile* file = files_[static_cast<std::size_t>(number)];
  files_[static_cast<std::size_t>(number)] = nullptr;
  if (CloseFile(file->fd) != 0 && ok) {
    ok = false;
    reason = ReasonText(errno);
  }
  delete file;
  if (!ok) SetError(error, reason);
  return ok;
}

}  // namespace pelcor
