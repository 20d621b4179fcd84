/*
 * Holds the known log formats, dat first, and picks one by name or by what its first line looks
 * like. A format can supply its own line writer. Otherwise a generic writer renders each capture
 * through the format's line function into a reused buffer and appends it to a LogWriter.
 * LogLineReader's shared helpers build error texts and split lines.
 */
#include "pelcor/log_format.h"

#include <array>
#include <cstring>

#include "pelcor/log_writer.h"

namespace pelcor {

namespace {

// The default (dat) first.
constexpr std::array<const LogFormat*, 2> kFormats{&kDatLogFormat, &kCsvLogFormat};

// format_ is held by reference, so the format must outlive the writer, while the settings are
// copied.
class FormatLineWriter final : public LineWriter {
 public:
  FormatLineWriter(const LogFormat& format, const RunSettings& settings)
      : format_(format), settings_(settings) {}
  void Append(const CaptureLine& capture, LogWriter& out) override {
    line_.clear();
    format_.line(capture, settings_, line_);
    out.AppendLine(line_);
  }

 private:
  const LogFormat& format_;
  RunSettings settings_;
  std::string line_;
};

}  // namespace

// The message reads "name:line: message", with the line left out while line_ is 0. The function
// always returns false, so a caller can return its result directly.
bool LogLineReader::Fail(const std::string& message) {
  error_ = name_ + (line_ > 0 ? ":" + std::to_string(line_) : std::string()) + ": " + message;
  return false;
}

// A '\n' must lie in [p, end). One CR before it is dropped, and p is moved past the LF.
std::string_view LogLineReader::NextLine(const char*& p, const char* end) {
  const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  const char* line_end = eol > p && eol[-1] == '\r' ? eol - 1 : eol;
  const std::string_view line(p, static_cast<std::size_t>(line_end - p));
  p = eol + 1;
  return line;
}

std::unique_ptr<LineWriter> MakeLineWriter(const LogFormat& format, const RunSettings& settings) {
  if (format.line_writer != nullptr) return format.line_writer(settings);
  return std::make_unique<FormatLineWriter>(format, settings);
}

LogFormatTable LogFormats() {
  return LogFormatTable(kFormats);
}

const LogFormat* FindLogFormat(std::string_view name) {
  for (const LogFormat* format : kFormats) {
    if (format->name == name) return format;
  }
  return nullptr;
}

// The first format whose claims accepts the line wins. Otherwise the result is the last format
// that has no claims, or failing that the first entry.
const LogFormat& FormatOfFirstLine(std::string_view first_line) {
  const LogFormat* fallback = kFormats.front();
  for (const LogFormat* format : kFormats) {
    if (format->claims == nullptr) {
      fallback = format;
    } else if (format->claims(first_line)) {
      return *format;
    }
  }
  return *fallback;
}

}  // namespace pelcor
