/*
 * Runs one client's SCPI lines against the shared instrument. The constructor joins one fetch
 * cursor per channel; Execute passes each command of a line to Run and joins the query answers
 * with ';'; failures go into a bounded error queue that SYST:ERR? empties front first. The server
 * calls MayWait before Execute to decide which thread runs the line. The error queue and the
 * cursors last from line to line, while the record budget is reset at the start of every line.
 */
#include "scpi_session.h"

#include <cstdio>
#include <optional>

namespace pelcor::cli {

namespace {

// Formats a time with nine digits after the point, e.g. 0.0000015 gives "1.500000000e-06"; a
// missing value gives SCPI's not-a-number text.
std::string Seconds(std::optional<double> value) {
  if (!value) return std::string(kScpiNotANumber);
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.9e", *value);  // fits: sign, 11 digits, exponent
  return text;
}

// SCPI's string data: the text in quotes, each quote in it doubled.
std::string Quoted(std::string_view text) {
  // Example: a"b comes out as "a""b".
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

ScpiSession::ScpiSession(ServeInstrument& instrument, std::string identity, bool read_only)
    : instrument_(instrument), identity_(std::move(identity)), read_only_(read_only) {
  // Cursor i belongs to unit i / PELCOR_CHANNELS_PER_UNIT and channel i %
  // PELCOR_CHANNELS_PER_UNIT, the same index that FETCh? computes below.
  for (std::size_t i = 0; i < cursors_.size(); ++i) {
    cursors_[i] = instrument_.JoinCursor(static_cast<int>(i) / PELCOR_CHANNELS_PER_UNIT,
                                         static_cast<int>(i) % PELCOR_CHANNELS_PER_UNIT);
  }
}

bool ScpiSession::MayWait(const ScpiLine& line) const {
  if (read_only_) return false;  // refused before they could wait
  // One such command anywhere in the line is enough for the whole line to go to the waiting
  // thread.
  for (const ScpiCommand& command : line.commands) {
    if (command.header == ScpiHeader::kReset || command.header == ScpiHeader::kStart ||
        command.header == ScpiHeader::kStop) {
      return true;
    }
  }
  return false;
}

void ScpiSession::AddError(int code, std::string_view detail) {
  std::string text(ScpiErrorText(code));
  if (!detail.empty()) text += ";" + std::string(detail);
  // A full queue keeps kMaxErrors entries: the new error is dropped and the last entry becomes
  // -350, so further overflows leave a single -350 at the end.
  if (errors_.size() >= kMaxErrors) {
    errors_.back() = {kScpiQueueOverflow, std::string(ScpiErrorText(kScpiQueueOverflow))};
    return;
  }
  errors_.emplace_back(code, std::move(text));
}

std::string ScpiSession::NextError() {
  // An empty queue answers 0 with the no-error text.
  if (errors_.empty()) return "0," + Quoted(ScpiErrorText(kScpiNoError));
  auto [code, text] = std::move(errors_.front());
  errors_.pop_front();
  return std::to_string(code) + "," + Quoted(text);
}

std::string ScpiSession::Execute(const ScpiLine& line) {
  std::string response;
  bool answered = false;
  // The budget covers the whole line: two FETCh? with max 800000 get 800000 and then 1048576 -
  // 800000 = 248576 records.
  records_left_ = kMaxRecordsPerLine;
  for (const ScpiCommand& command : line.commands) {
    const std::size_t before = response.size();
    // The ';' goes before a query only after an earlier query has answered, so setters in between
    // add no separator.
    if (command.query && answered) response += ';';
    std::string detail;
    const int code = Run(command, response, &detail);
    if (code != kScpiNoError) {
      response.resize(before);  // a query that failed answers nothing
      AddError(code, detail);
      continue;
    }
    answered = answered || command.query;
  }
  // The parse error is filed after the errors of the commands that ran, keeping their order.
  if (line.error != kScpiNoError) AddError(line.error);
  // Without any query answer the result is "", which the server treats as nothing to send.
  if (answered) response += '\n';
  return response;
}

int ScpiSession::Run(const ScpiCommand& command, std::string& answer, std::string* detail) {
  // In read-only mode a command that changes state is refused here, before it can reach the
  // instrument.
  if (read_only_ && command.ChangesState()) return kScpiCommandProtected;
  const int unit = command.unit, channel = command.channel;
  switch (command.header) {
    case ScpiHeader::kIdentify:
      answer += identity_;
      return kScpiNoError;
    case ScpiHeader::kReset:
      return instrument_.Reset(detail);
    case ScpiHeader::kClearStatus:
      errors_.clear();
      return kScpiNoError;
    case ScpiHeader::kOperationComplete:
      answer += "1";  // every command before it on this connection has run
      return kScpiNoError;
    case ScpiHeader::kSystemError:
      answer += NextError();
      return kScpiNoError;
    case ScpiHeader::kUnitList: {
      const char* separator = "";
      for (int id : instrument_.Units()) {
        answer += separator;
        answer += std::to_string(id);
        separator = ",";
      }
      return kScpiNoError;
    }
    case ScpiHeader::kBase:
      // A setter returns the instrument's code unchanged; a query formats the current settings.
      if (!command.query) return instrument_.SetBaseTimer(unit, channel, command.value);
      answer += ScpiBaseText(instrument_.Settings(unit, channel).base_timer);
      return kScpiNoError;
    case ScpiHeader::kDivider:
      if (!command.query) return instrument_.SetDivider(unit, channel, command.value);
      answer += ScpiDividerText(instrument_.Settings(unit, channel).divider);
      return kScpiNoError;
    case ScpiHeader::kEdge:
      if (!command.query) return instrument_.SetEdge(unit, channel, command.value);
      answer += ScpiEdgeText(instrument_.Settings(unit, channel).edge);
      return kScpiNoError;
    case ScpiHeader::kStart:
      return instrument_.Start(unit, channel, detail);
    case ScpiHeader::kStop:
      return instrument_.Stop(unit, channel, StopMode::kDrain, detail);
    case ScpiHeader::kState:
      answer += instrument_.Running(unit, channel) ? "1" : "0";
      return kScpiNoError;
    case ScpiHeader::kFetch: {
      // An IEEE 488.2 definite-length block: '#', the number of digits of the length, the length in
      // bytes, the records.
      const auto index = static_cast<std::size_t>(unit * PELCOR_CHANNELS_PER_UNIT + channel);
      CaptureRing::Cursor outside;  // a channel the engine never runs has no records
      // An index outside cursors_ uses a fresh local cursor, which is thrown away after this call.
      CaptureRing::Cursor& cursor = index < cursors_.size() ? cursors_[index] : outside;
      records_.clear();
      const std::size_t n =
          instrument_.Fetch(unit, channel, cursor, std::min(command.max, records_left_), records_);
      records_left_ -= n;
      const std::string length = std::to_string(records_.size());
      // Example: 1234 bytes of records give the header "#41234", because "1234" has 4 digits.
      answer += "#" + std::to_string(length.size()) + length;
      answer += records_;
      return kScpiNoError;
    }
    case ScpiHeader::kInterval:
      answer += Seconds(instrument_.LatestInterval(unit, channel));
      return kScpiNoError;
    case ScpiHeader::kStatistics: {
      const IntervalFigures figures = instrument_.Figures(unit, channel);
      answer += std::to_string(figures.count) + "," + Seconds(figures.mean) + "," + Seconds(figures.stddev) +
                "," + Seconds(figures.minimum) + "," + Seconds(figures.maximum);
      return kScpiNoError;
    }
  }
  // Any header the switch does not handle is reported as undefined.
  return kScpiUndefinedHeader;
}

}  // namespace pelcor::cli
