#include "pelcor/log_format.h"

#include <array>
#include <cstring>

#include "pelcor/csv_format.h"
#include "pelcor/dat_format.h"
#include "pelcor/log_writer.h"

namespace pelcor {

namespace {

const std::array<LogFormat, 2> kFormats{{
    {kDatFormatName, kDatExtension,
     "the panel's log file: four header lines, then each interval in a display form, CP932", DatHeader,
     AppendDatCapture, nullptr, nullptr, MakeDatReader},
    {kCsvFormatName, kCsvExtension, "one row of figures per capture, FIFO overflows marked, UTF-8", CsvHeader,
     AppendCsvCapture, MakeCsvLineWriter, ClaimsCsv, MakeCsvReader},
}};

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

bool LogLineReader::Fail(const std::string& message) {
  error_ = name_ + (line_ > 0 ? ":" + std::to_string(line_) : std::string()) + ": " + message;
  return false;
}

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

std::span<const LogFormat> LogFormats() {
  return kFormats;
}

const LogFormat* FindLogFormat(std::string_view name) {
  for (const LogFormat& format : kFormats) {
    if (format.name == name) return &format;
  }
  return nullptr;
}

const LogFormat& FormatOfFirstLine(std::string_view first_line) {
  const LogFormat* fallback = &kFormats.front();
  for (const LogFormat& format : kFormats) {
    if (format.claims == nullptr) {
      fallback = &format;
    } else if (format.claims(first_line)) {
      return format;
    }
  }
  return *fallback;
}

}  // namespace pelcor
