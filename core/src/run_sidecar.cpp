/*
 * Writes and reads the JSON sidecar that describes one recorded run, along with helpers for file
 * names, UTC timestamps, run IDs and the host name. SidecarJson builds the text key by key through
 * ObjectWriter. ParseSidecar reads it back through FlatReader, which accepts only one flat object,
 * and then copies the known keys into a RunSidecar. ReplaceFileWith stores text by writing a
 * sibling ".new" file, syncing it and renaming it over the target. ReadSmallFile reads a regular
 * file up to a size limit.
 */
#include "pelcor/run_sidecar.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <variant>

#include "native_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pelcor {

namespace {

// Uses errno as the failing call left it, so it must run before anything else can change errno.
std::string Reason(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// One line of the object: `  "key": value`.
class ObjectWriter {
 public:
  // compact puts the whole object on one line; otherwise each key starts its own indented line and
  // the text ends with a newline.
  explicit ObjectWriter(bool compact) : compact_(compact) {}
  void Raw(std::string_view key, const std::string& value) {
    // The first key opens the brace, and each later key is preceded by a comma.
    text_ += first_ ? (compact_ ? "{" : "{\n  ") : (compact_ ? ", " : ",\n  ");
    first_ = false;
    text_ += JsonString(key) + ": " + value;
  }
  void String(std::string_view key, std::string_view value) { Raw(key, JsonString(value)); }
  void Number(std::string_view key, int64_t value) { Raw(key, std::to_string(value)); }
  void Unsigned(std::string_view key, uint64_t value) { Raw(key, std::to_string(value)); }
  void Bool(std::string_view key, bool value) { Raw(key, value ? "true" : "false"); }
  // Writes null for an empty optional; otherwise it hands the key and value to `write`, which
  // picks the JSON form.
  template <class T, class Write>
  void Maybe(std::string_view key, const std::optional<T>& value, Write write) {
    if (value) {
      write(key, *value);
    } else {
      Raw(key, "null");
    }
  }
  std::string Finish() { return text_ + (compact_ ? "}" : "\n}\n"); }

 private:
  bool compact_;
  std::string text_;
  bool first_ = true;
};

// Example: 1500000000 ns gives "1.500000000", with the fraction zero-padded to nine digits.
std::string Seconds(int64_t ns) {
  char buffer[32];
  (void)std::snprintf(buffer, sizeof buffer, "%lld.%09lld", static_cast<long long>(ns / 1'000'000'000),
                      static_cast<long long>(ns % 1'000'000'000));
  return buffer;
}

// A JSON value of a flat object: what a sidecar holds.
struct Null {};
using Value = std::variant<Null, bool, double, std::string, std::vector<std::string>>;

// A reader for one object whose values are strings, numbers, booleans, null or arrays of strings.
class FlatReader {
 public:
  explicit FlatReader(std::string_view text) : text_(text) {}

  // A repeated key keeps its last value. Anything but whitespace after the closing brace fails in
  // End.
  bool Object(std::map<std::string, Value>* out) {
    if (!Expect('{')) return false;
    if (Peek() == '}') return Expect('}') && End();
    for (;;) {
      std::string key;
      if (!String(&key) || !Expect(':')) return false;
      Value value;
      if (!Any(&value)) return false;
      (*out)[key] = std::move(value);
      if (Peek() == ',') {
        ++at_;
        continue;
      }
      return Expect('}') && End();
    }
  }
  const std::string& error() const { return error_; }

 private:
  // Skips JSON whitespace and returns the next character, or '\0' once the text is used up.
  char Peek() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  // Only the first failure is kept, together with the byte offset where it happened.
  bool Fail(const std::string& what) {
    if (error_.empty()) error_ = what + " at byte " + std::to_string(at_);
    return false;
  }
  bool Expect(char c) {
    if (Peek() != c) return Fail(std::string("expected '") + c + "'");
    ++at_;
    return true;
  }
  bool End() { return Peek() == '\0' || Fail("text after the object"); }
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return Fail("unknown value");
    at_ += word.size();
    return true;
  }
  // Picks the kind of value by its first character. Anything that is not a string, array or
  // keyword is read by from_chars as a double.
  bool Any(Value* value) {
    const char c = Peek();
    if (c == '"') {
      std::string s;
      if (!String(&s)) return false;
      *value = std::move(s);
      return true;
    }
    if (c == '[') return Array(value);
    if (c == 't') return Word("true") && (*value = true, true);
    if (c == 'f') return Word("false") && (*value = false, true);
    if (c == 'n') return Word("null") && (*value = Null{}, true);
    double number = 0;
    const char* begin = text_.data() + at_;
    const auto [end, ec] = std::from_chars(begin, text_.data() + text_.size(), number);
    if (ec != std::errc() || end == begin) return Fail("expected a value");
    at_ += static_cast<std::size_t>(end - begin);
    *value = number;
    return true;
  }
  // Arrays hold strings only; any other item fails inside String.
  bool Array(Value* value) {
    ++at_;
    std::vector<std::string> items;
    if (Peek() == ']') {
      ++at_;
      *value = std::move(items);
      return true;
    }
    for (;;) {
      std::string item;
      if (!String(&item)) return false;
      items.push_back(std::move(item));
      if (Peek() == ',') {
        ++at_;
        continue;
      }
      if (!Expect(']')) return false;
      *value = std::move(items);
      return true;
    }
  }
  // Encodes a code point as one to four UTF-8 bytes. Example: U+00E9 is below 0x800, so it becomes
  // 0xC3 0xA9.
  static void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xC0 | (code >> 6));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xE0 | (code >> 12));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (code >> 18));
      *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  // Requires exactly four hex digits: if from_chars stops early, as at "12g4", the escape fails.
  bool Hex4(uint32_t* code) {
    if (at_ + 4 > text_.size()) return Fail("short \\u escape");
    const auto [end, ec] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, *code, 16);
    if (ec != std::errc() || end != text_.data() + at_ + 4) return Fail("bad \\u escape");
    at_ += 4;
    return true;
  }
  bool String(std::string* out) {
    if (!Expect('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      // Raw control characters are not allowed inside a JSON string.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        *out += c;
        continue;
      }
      // A backslash as the very last byte leaves the loop and fails as an unterminated string.
      if (at_ >= text_.size()) break;
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          uint32_t code = 0;
          if (!Hex4(&code)) return false;
          if (code >= 0xD800 && code < 0xDC00 && text_.substr(at_, 2) == "\\u") {
            at_ += 2;
            uint32_t low = 0;
            if (!Hex4(&low)) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(code, out);
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
    return Fail("unterminated string");
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
};

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          (void)std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Accepts either slash as a separator. Example: "out/run.bin" gives "out/run.json", while
// "out.d/run" has its last dot before the last slash and gives "out.d/run.json".
std::string SidecarPath(std::string_view data_path) {
  const std::size_t slash = data_path.find_last_of("/\\");
  const std::size_t dot = data_path.rfind('.');
  const bool has_extension =
      dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
  return std::string(has_extension ? data_path.substr(0, dot) : data_path) + ".json";
}

// Everything after the last slash or backslash, or the whole path if it has neither.
std::string FileNamePart(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Divides with the floor so the microseconds never come out negative; digits below a microsecond
// are dropped. Example: -1 ns gives seconds -1 and micros 999999, printed as
// 1969-12-31T23:59:59.999999Z.
std::string UtcText(int64_t utc_ns) {
  const int64_t seconds = utc_ns >= 0 ? utc_ns / 1'000'000'000 : (utc_ns - 999'999'999) / 1'000'000'000;
  const int64_t micros = (utc_ns - seconds * 1'000'000'000) / 1000;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  char buffer[128];
  (void)std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                      static_cast<long long>(micros));
  return buffer;
}

int64_t UtcNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Seeds a 64-bit Mersenne Twister from two 32-bit draws of random_device and takes 128 bits. It
// then sets the version and variant bits of a version-4 UUID and prints the result in 8-4-4-4-12
// hex groups.
std::string NewRunId() {
  std::random_device device;
  std::mt19937_64 bits(static_cast<uint64_t>(device()) << 32 ^ device());
  uint64_t high = bits(), low = bits();
  high = (high & ~uint64_t{0xF000}) | 0x4000;                    // version 4
  low = (low & ~(uint64_t{0xC} << 60)) | (uint64_t{0x8} << 60);  // the variant of RFC 4122
  char buffer[40];
  (void)std::snprintf(
      buffer, sizeof buffer, "%08llx-%04llx-%04llx-%04llx-%012llx",
      static_cast<unsigned long long>(high >> 32), static_cast<unsigned long long>((high >> 16) & 0xFFFF),
      static_cast<unsigned long long>(high & 0xFFFF), static_cast<unsigned long long>(low >> 48),
      static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return buffer;
}

// Falls back to "unknown" when the name cannot be read or converts to nothing.
std::string HostName() {
#ifdef _WIN32
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return "unknown";
  // GetComputerNameW leaves the length without the terminator in size, so the converted string
  // carries no trailing null.
  const int len = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  if (len > 0)
    WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), utf8.data(), len, nullptr, nullptr);
  return utf8.empty() ? "unknown" : utf8;
#else
  char name[256] = {};
  // One byte is held back and the buffer starts zeroed, so the name stays terminated even if
  // gethostname cuts it short without a null.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
#endif
}

// Keys are written in a fixed order. An unset optional field is written as null rather than left
// out, so every key is always present.
std::string SidecarJson(const RunSidecar& s, bool compact) {
  ObjectWriter w(compact);
  const auto string = [&](std::string_view key, const std::string& value) { w.String(key, value); };
  w.Number("format_version", s.format_version);
  w.String("software", s.software);
  w.String("host", s.host);
  // The command is built by hand as an array of JSON strings, since ObjectWriter writes only
  // single values.
  std::string command = "[";
  for (std::size_t i = 0; i < s.command.size(); ++i)
    command += (i > 0 ? ", " : "") + JsonString(s.command[i]);
  w.Raw("command", command + "]");
  w.String("run_id", s.run_id);
  w.String("file", s.file);
  w.String("format", s.format);
  w.Number("part", s.part);
  w.Maybe("previous_file", s.previous_file, string);
  w.Number("unit", s.unit);
  w.Number("channel", s.channel);
  w.String("base", s.base);
  w.Number("divider", s.divider);
  w.String("edge", s.edge);
  w.Maybe("start_utc", s.start_utc_ns, [&](std::string_view key, int64_t ns) { w.String(key, UtcText(ns)); });
  // The uncertainty is a bare number of seconds with nine decimals, as Seconds formats it.
  w.Raw("start_uncertainty_s", Seconds(s.start_uncertainty_ns));
  w.Maybe("end_utc", s.end_utc_ns, [&](std::string_view key, int64_t ns) { w.String(key, UtcText(ns)); });
  const auto count = [&](std::string_view key, uint64_t n) { w.Unsigned(key, n); };
  w.Maybe("rows", s.rows, count);
  w.Maybe("overflow_marks", s.overflow_marks, count);
  w.Maybe("lost_at_end", s.lost_at_end, [&](std::string_view key, bool b) { w.Bool(key, b); });
  w.Bool("complete", s.complete);
  return w.Finish();
}

namespace {

// "2026-12-17T16:07:16.123456Z" back to nanoseconds since 1970; nothing for another form.
std::optional<int64_t> ParseUtc(const std::string& text) {
  // The length check of 27 pins every field to its full width, so a shorter value such as a
  // one-digit month does not match.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long long micros = 0;
  char z = 0;
  if (text.size() != 27 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6lld%c", &year, &month, &day, &hour, &minute,
                  &second, &micros, &z) != 8 ||
      z != 'Z')
    return std::nullopt;
  // Days since 1970-01-01 of a proleptic Gregorian date.
  const int y = year - (month <= 2 ? 1 : 0);
  // Counts years in 400-year eras that start in March, with January and February counted in the
  // year before, so the leap day falls last. Example: 1970-01-01 gives y 1969, era 4, yoe 369, mp
  // 10, doy 306, doe 135080, and days 584388 + 135080 - 719468 = 0.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t{era} * 146097 + doe - 719468;
  // Adds hours, minutes, seconds and microseconds, all in nanoseconds.
  return ((days * 24 + hour) * 60 + minute) * 60 * int64_t{1'000'000'000} + int64_t{second} * 1'000'000'000 +
         micros * 1000;
}

}  // namespace

// A missing key or a null value leaves the RunSidecar default in place. A key present with the
// wrong type fails the whole parse, and the message names the first such key.
std::optional<RunSidecar> ParseSidecar(std::string_view json, std::string* error) {
  std::map<std::string, Value> object;
  FlatReader reader(json);
  if (!reader.Object(&object)) {
    *error = "not a JSON object: " + reader.error();
    return std::nullopt;
  }
  RunSidecar s;
  std::string wrong;
  // Strings, booleans and string arrays must match exactly. Every other target is read from a JSON
  // number and cast, so 3.7 in an integer field becomes 3.
  const auto get = [&](const char* key, auto* out) {
    using T = std::remove_pointer_t<decltype(out)>;
    const auto it = object.find(key);
    if (it == object.end() || std::holds_alternative<Null>(it->second)) return false;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                  std::is_same_v<T, std::vector<std::string>>) {
      if (const T* v = std::get_if<T>(&it->second)) {
        *out = *v;
        return true;
      }
    } else {
      if (const double* v = std::get_if<double>(&it->second)) {
        *out = static_cast<T>(*v);
        return true;
      }
    }
    if (wrong.empty()) wrong = key;
    return false;
  };
  (void)get("format_version", &s.format_version);
  (void)get("software", &s.software);
  (void)get("host", &s.host);
  (void)get("command", &s.command);
  (void)get("run_id", &s.run_id);
  (void)get("file", &s.file);
  (void)get("format", &s.format);
  (void)get("part", &s.part);
  if (std::string previous; get("previous_file", &previous)) s.previous_file = previous;
  (void)get("unit", &s.unit);
  (void)get("channel", &s.channel);
  (void)get("base", &s.base);
  (void)get("divider", &s.divider);
  (void)get("edge", &s.edge);
  // A start_utc string of another form leaves start_utc_ns empty instead of failing the parse;
  // end_utc works the same way.
  if (std::string start; get("start_utc", &start)) s.start_utc_ns = ParseUtc(start);
  if (double uncertainty = 0; get("start_uncertainty_s", &uncertainty))
    s.start_uncertainty_ns = static_cast<int64_t>(uncertainty * 1e9 + 0.5);
  if (std::string end; get("end_utc", &end)) s.end_utc_ns = ParseUtc(end);
  if (double rows = 0; get("rows", &rows)) s.rows = static_cast<uint64_t>(rows);
  if (double marks = 0; get("overflow_marks", &marks)) s.overflow_marks = static_cast<uint64_t>(marks);
  if (bool lost = false; get("lost_at_end", &lost)) s.lost_at_end = lost;
  (void)get("complete", &s.complete);
  if (!wrong.empty()) {
    *error = "the key \"" + wrong + "\" has a value of the wrong type";
    return std::nullopt;
  }
  return s;
}

// Writes the text to path plus ".new", then syncs and closes it, and finally renames it over path,
// so path holds either the old text or all of the new text. Each failure removes the partial file
// and names the step and the file that failed.
bool ReplaceFileWith(const std::string& path, std::string_view text, std::string* error) {
  const std::string fresh = path + ".new";
  native::RemovePath(fresh);  // left by a run that was killed while it wrote
  // Exclusive creation right after the removal means a file that reappeared in between makes this
  // fail, rather than being written into together with another writer.
  const int fd = native::CreateExclusive(fresh);
  if (fd < 0) {
    *error = Reason("cannot create", fresh);
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const long long n = native::WriteSome(fd, text.data() + done, text.size() - done);
    // A zero count is treated as a failure, since retrying it would never make progress; only an
    // interrupted call is retried.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      *error = Reason("cannot write", fresh);
      (void)native::CloseFd(fd);
      native::RemovePath(fresh);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Syncing before the rename keeps path from ever naming a file whose contents have not yet
  // reached the disk.
  if (native::SyncFd(fd) != 0 || native::CloseFd(fd) != 0) {
    *error = Reason("cannot write", fresh);
    native::RemovePath(fresh);
    return false;
  }
  if (native::ReplacePath(fresh, path) != 0) {
    *error = Reason("cannot rename " + fresh + " to", path);
    native::RemovePath(fresh);
    return false;
  }
  return true;
}

bool PathIsTaken(const std::string& path) {
  return native::PathExists(path);
}

// Gives nothing when the file cannot be opened, is not a regular file, fails a read, or grows past
// `limit` bytes. Once the file is open, the descriptor is closed on every path.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  const int fd = native::OpenForReading(path);
  if (fd < 0) return std::nullopt;
  std::string text;
  bool ok = native::IsRegularFile(fd);
  char buffer[4096];
  while (ok) {
    const long long n = native::ReadSome(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    // The check follows each append, so up to one 4096-byte buffer past the limit is read before
    // giving up; a file of exactly `limit` bytes passes.
    ok = text.size() <= limit;
  }
  (void)native::CloseFd(fd);
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace pelcor
