// The instrument language of `pelcor serve`: one line of SCPI program messages parsed into commands,
// without touching anything. Pure: no engine, no socket, no state beyond the line.
//
// A line holds program message units separated by ';'. A unit is a header, then blanks and the
// parameters separated by ','. A header is mnemonics separated by ':' (a leading ':' starts from the
// root), or a common command '*IDN'; a '?' at its end makes it a query. Mnemonics match their long
// or short form in any case (CHANnel: CHAN or CHANNEL); UNIT and CHANnel take a numeric suffix
// (UNIT0, CHAN3; without one, 1, as SCPI has it). After a ';' a header is first taken in the
// subsystem of the header before it (UNIT0:CHAN1:BASE 1US;DIV 10), as SCPI-1999 says, and from the
// root when it names nothing there (so UNIT0:CHAN1:BASE?;UNIT0:CHAN2:BASE? reads as written).
//
// STATe and STATistics share the short form STAT: STAT is the state, and the statistics take the
// long form alone.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelcor::cli {

// SCPI error numbers, as SYSTem:ERRor? reports them.
enum ScpiErrorCode : int {
  kScpiNoError = 0,
  kScpiExecutionError = -200,    // the library or a file refused; the text carries its message
  kScpiCommandProtected = -203,  // a change of state on a read-only server
  kScpiParameterNotAllowed = -108,
  kScpiMissingParameter = -109,
  kScpiUndefinedHeader = -113,
  kScpiSettingsConflict = -221,  // a setting changed while its channel runs
  kScpiDataOutOfRange = -222,    // a parameter or a suffix outside its set
  kScpiTooMuchData = -223,       // a line longer than the server takes
  kScpiQueueOverflow = -350,     // errors came when the error queue was full
};

// "Undefined header" for -113; "" for a number not above.
std::string_view ScpiErrorText(int code);

enum class ScpiHeader {
  kIdentify,           // *IDN?
  kReset,              // *RST
  kClearStatus,        // *CLS
  kOperationComplete,  // *OPC?
  kSystemError,        // SYSTem:ERRor?
  kUnitList,           // UNIT:LIST?
  kBase,               // UNIT<n>:CHANnel<c>:BASE and ?
  kDivider,            // ...:DIVider and ?
  kEdge,               // ...:EDGE and ?
  kStart,              // ...:STARt
  kStop,               // ...:STOP
  kState,              // ...:STATe?
  kFetch,              // ...:FETCh? [<max>]
  kInterval,           // ...:INTerval?
  kStatistics,         // ...:STATistics?
};

inline constexpr int kScpiMaxUnit = 255;
inline constexpr uint64_t kScpiFetchAll = std::numeric_limits<uint64_t>::max();

struct ScpiCommand {
  ScpiHeader header = ScpiHeader::kIdentify;
  bool query = false;
  int unit = 1;     // the UNIT suffix, 0..255
  int channel = 0;  // the CHANnel suffix less one: 0..2
  // The parameter of a setting: the base timer index 0 (100NS) .. 4 (1MS), the divider index
  // 0 (1) .. 5 (100000), or the edge 0 (RISing) / 1 (FALLing).
  int value = 0;
  uint64_t max = kScpiFetchAll;  // FETCh?: at most this many records

  // Whether it changes anything that is not the connection's own (refused on a read-only server).
  bool ChangesState() const;
};

struct ScpiLine {
  std::vector<ScpiCommand> commands;  // the units before the first faulty one, in order
  int error = kScpiNoError;           // what was wrong with the unit after them; the rest is not parsed
};

// Parses one line, without its line end. Empty units (blanks, ";;") are skipped.
ScpiLine ParseScpiLine(std::string_view line);

// The texts the queries answer for a setting: "100NS" .. "1MS", "1" .. "100000", "RIS" / "FALL".
std::string_view ScpiBaseText(int base_timer);
std::string_view ScpiDividerText(int divider);
std::string_view ScpiEdgeText(int edge);

}  // namespace pelcor::cli
