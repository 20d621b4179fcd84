// One client's conversation with `pelcor serve`: its error queue, its fetch cursors, and the
// execution of its lines against the shared instrument. No socket: the server hands it lines and
// sends what it answers.
//
// A line's commands run in order. One that fails to run (-200, -203, -221) files its error and the
// line goes on, so that "...:BASE 1US;:SYST:ERR?" answers; a unit that cannot be parsed ends the line
// there (the parser reads no further), its error filed after what ran before it. The answers of the
// line's queries form one response line, separated by ';'; a query that failed answers nothing.
// Threads: one call at a time (the server runs a connection's lines one after another).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "capture_ring.h"
#include "scpi_parser.h"
#include "serve_instrument.h"

namespace pelcor::cli {

class ScpiSession {
 public:
  // Errors a connection keeps; one more makes the last of them -350 "Queue overflow".
  static constexpr std::size_t kMaxErrors = 32;
  // Records one line's answers hold at the most (a FETCh? takes what room is left; the cursor moves
  // only over what was sent): one channel's whole ring at the default size.
  static constexpr uint64_t kMaxRecordsPerLine = uint64_t{1} << 20;

  // `identity`: what *IDN? answers. The connection's cursors start where a client that comes now
  // starts (ServeInstrument::JoinCursor): it gets the captures of every run from the latest one on.
  ScpiSession(ServeInstrument& instrument, std::string identity, bool read_only);

  // Whether running the line may wait for a unit (a start, a stop, *RST): the server runs such lines
  // where no other client waits for them.
  bool MayWait(const ScpiLine& line) const;
  // Runs the line's commands, then files its parse error if it had one. Returns the response line,
  // ended by "\n", or "" when no query answered.
  std::string Execute(const ScpiLine& line);
  // Files an error (a line that was too long). `detail` follows the text after ';' (-200).
  void AddError(int code, std::string_view detail = {});

 private:
  // Runs one command; its answer, if a query, is appended to `answer`. Returns 0 or an error code.
  int Run(const ScpiCommand& command, std::string& answer, std::string* detail);
  std::string NextError();

  ServeInstrument& instrument_;
  std::string identity_;
  bool read_only_;
  std::deque<std::pair<int, std::string>> errors_;
  std::array<CaptureRing::Cursor, ServeInstrument::kChannels> cursors_;
  uint64_t records_left_ = 0;  // room for records in the line being run
  std::string records_;        // a FETCh?'s records, before the block's header is known
};

// What queries answer for a value that does not exist: SCPI's not-a-number.
inline constexpr std::string_view kScpiNotANumber = "9.91E+37";

}  // namespace pelcor::cli
