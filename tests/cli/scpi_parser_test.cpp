// The SCPI parser of `pelcor serve` as a table: every header in long and short form and in any
// case, numeric suffixes and their ranges, chains with ';' and their subsystem, parameters, and each
// error a line can carry, bytes that are no text included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scpi_parser.h"

namespace pelcor_cli_test {
namespace {

using pelcor::cli::ParseScpiLine;
using pelcor::cli::ScpiCommand;
using pelcor::cli::ScpiHeader;

// A command as one short text: "BASE u0 c2 =1", "FETC? u0 c1 max 100", "*IDN?".
std::string Describe(const ScpiCommand& command) {
  static const char* const kNames[] = {"*IDN",      "*RST", "*CLS", "*OPC", "SYST:ERR",
                                       "UNIT:LIST", "BASE", "DIV",  "EDGE", "STAR",
                                       "STOP",      "STAT", "FETC", "INT",  "STATISTICS"};
  std::string text = kNames[static_cast<int>(command.header)];
  if (command.query) text += "?";
  if (command.header >= ScpiHeader::kBase) {
    text += " u" + std::to_string(command.unit) + " c" + std::to_string(command.channel + 1);
  }
  const bool setting = command.header == ScpiHeader::kBase || command.header == ScpiHeader::kDivider ||
                       command.header == ScpiHeader::kEdge;
  if (setting && !command.query) text += " =" + std::to_string(command.value);
  if (command.max != pelcor::cli::kScpiFetchAll) text += " max " + std::to_string(command.max);
  return text;
}

struct Case {
  std::string line;
  std::vector<std::string> commands;  // as Describe gives them
  int error = 0;
};

TEST(ScpiParser, LinesGiveTheirCommandsOrTheirFirstError) {
  using std::string_literals::operator""s;
  const Case cases[] = {
      // Common commands, in any case.
      {"*IDN?", {"*IDN?"}},
      {"*idn?", {"*IDN?"}},
      {"*RST", {"*RST"}},
      {"*cls", {"*CLS"}},
      {"*OPC?", {"*OPC?"}},
      // Long and short forms, any case, a leading colon.
      {"SYSTem:ERRor?", {"SYST:ERR?"}},
      {"syst:err?", {"SYST:ERR?"}},
      {":SYSTEM:ERROR?", {"SYST:ERR?"}},
      {"UNIT:LIST?", {"UNIT:LIST?"}},
      {"UNIT0:CHANnel2:BASE 1US", {"BASE u0 c2 =1"}},
      {"unit3:chan3:base?", {"BASE? u3 c3"}},
      {"UNIT0:CHAN1:BASE 100ns", {"BASE u0 c1 =0"}},
      {"UNIT0:CHAN1:BASE 1MS", {"BASE u0 c1 =4"}},
      {"UNIT2:CHANNEL1:DIVIDER 100000", {"DIV u2 c1 =5"}},
      {"UNIT2:CHAN1:DIV 10", {"DIV u2 c1 =1"}},
      {"UNIT2:CHAN1:DIV?", {"DIV? u2 c1"}},
      {"UNIT0:CHAN1:EDGE FALLing", {"EDGE u0 c1 =1"}},
      {"UNIT0:CHAN1:EDGE fall", {"EDGE u0 c1 =1"}},
      {"UNIT0:CHAN1:EDGE RIS", {"EDGE u0 c1 =0"}},
      {"UNIT0:CHAN1:EDGE?", {"EDGE? u0 c1"}},
      {"UNIT1:CHAN2:STARt", {"STAR u1 c2"}},
      {"UNIT1:CHAN2:start", {"STAR u1 c2"}},
      {"UNIT1:CHAN2:STOP", {"STOP u1 c2"}},
      {"UNIT1:CHAN2:STATe?", {"STAT? u1 c2"}},
      {"UNIT1:CHAN2:STAT?", {"STAT? u1 c2"}},
      {"UNIT1:CHAN2:STATistics?", {"STATISTICS? u1 c2"}},
      {"UNIT1:CHAN2:INTerval?", {"INT? u1 c2"}},
      {"UNIT1:CHAN2:INT?", {"INT? u1 c2"}},
      {"UNIT0:CHAN1:FETCh?", {"FETC? u0 c1"}},
      {"UNIT0:CHAN1:FETC? 100", {"FETC? u0 c1 max 100"}},
      {"UNIT0:CHAN1:FETC?   0  ", {"FETC? u0 c1 max 0"}},
      {"\tUNIT0:CHAN1:FETCH?\t7", {"FETC? u0 c1 max 7"}},
      // Suffixes: SCPI's default of 1, leading zeros, the ends of the ranges.
      {"UNIT:CHAN:STAT?", {"STAT? u1 c1"}},
      {"UNIT007:CHAN03:STAT?", {"STAT? u7 c3"}},
      {"UNIT255:CHAN1:STAT?", {"STAT? u255 c1"}},
      {"UNIT256:CHAN1:STAT?", {}, -222},
      {"UNIT99999999999999999999999:CHAN1:STAT?", {}, -222},
      {"UNIT0:CHAN0:STAT?", {}, -222},
      {"UNIT0:CHAN4:BASE?", {}, -222},
      {"UNIT0:LIST?", {}, -113},
      {"UNIT0:CHAN1:BASE2?", {}, -113},
      // Chains: a header after ';' is taken in the subsystem before it, then from the root; common
      // commands leave the subsystem alone.
      {"UNIT0:CHAN1:BASE 1US;DIV 10;EDGE FALL", {"BASE u0 c1 =1", "DIV u0 c1 =1", "EDGE u0 c1 =1"}},
      {"UNIT0:CHAN1:BASE?;UNIT0:CHAN2:BASE?", {"BASE? u0 c1", "BASE? u0 c2"}},
      {"UNIT0:CHAN1:STAR;*OPC?;STAT?", {"STAR u0 c1", "*OPC?", "STAT? u0 c1"}},
      {"UNIT0:CHAN1:STAR;:UNIT1:CHAN2:STAR", {"STAR u0 c1", "STAR u1 c2"}},
      {"UNIT0:CHAN1:BASE?;CHAN2:BASE?",
       {"BASE? u0 c1"},
       -113},  // UNIT0:CHAN1:CHAN2:BASE?, or CHAN2 at the root
      {"*CLS ; *IDN? ;", {"*CLS", "*IDN?"}},
      {"", {}},
      {"   ", {}},
      {";;", {}},
      // Errors: the commands before the faulty one stand, nothing after it is read.
      {"*CLS;FOO;*OPC?", {"*CLS"}, -113},
      {"*CLS;UNIT0:CHAN1:BASE 2US;*OPC?", {"*CLS"}, -222},
      {"UNIT0:CHANN1:BASE?", {}, -113},
      {"UNIT0:CHAN1:STATIS?", {}, -113},
      {"UNIT0::CHAN1:BASE?", {}, -113},
      {"UNIT0:CHAN1:BASE 1US,2US", {}, -108},
      {"UNIT0:CHAN1:DIV 7", {}, -222},
      {"UNIT0:CHAN1:DIV -10", {}, -222},
      {"UNIT0:CHAN1:DIV 1e1", {}, -222},
      {"UNIT0:CHAN1:EDGE BOTH", {}, -222},
      {"UNIT0:CHAN1:BASE", {}, -109},
      {"UNIT0:CHAN1:BASE? 1US", {}, -108},
      {"UNIT0:CHAN1:FETC? -1", {}, -222},
      {"UNIT0:CHAN1:FETC? 99999999999999999999", {}, -222},
      {"UNIT0:CHAN1:FETC? 1,2", {}, -108},
      {"UNIT0:CHAN1:FETC? ,", {}, -108},
      {"*IDN? 1", {}, -108},
      {"*IDN", {}, -113},
      {"*RST?", {}, -113},
      {"UNIT0:CHAN1:STAR?", {}, -113},
      {"UNIT0:CHAN1:STAT", {}, -113},
      {"*FOO?", {}, -113},
      {"?", {}, -113},
      // Bytes that are no text: NUL, invalid UTF-8, control characters.
      {"*IDN\0?"s, {}, -113},
      {"UNIT0:CHAN1:\xff\xfe?", {}, -113},
      {"\xc3\x28", {}, -113},
      {"UNIT0:CHAN1:BASE \x80", {}, -222},
      {"UNIT0:CHAN1:EDGE RIS\0"s, {}, -222},
      {"*CLS\x01", {}, -113},
  };
  for (const Case& c : cases) {
    const pelcor::cli::ScpiLine parsed = ParseScpiLine(c.line);
    std::vector<std::string> got;
    for (const ScpiCommand& command : parsed.commands) got.push_back(Describe(command));
    EXPECT_EQ(got, c.commands) << "line: " << c.line;
    EXPECT_EQ(parsed.error, c.error) << "line: " << c.line;
  }
}

TEST(ScpiParser, OnlyCommandsThatChangeTheUnitsAreProtected) {
  const struct {
    std::string line;
    bool changes;
  } cases[] = {
      {"*RST", true},
      {"UNIT0:CHAN1:STAR", true},
      {"UNIT0:CHAN1:STOP", true},
      {"UNIT0:CHAN1:BASE 1US", true},
      {"UNIT0:CHAN1:DIV 10", true},
      {"UNIT0:CHAN1:EDGE FALL", true},
      {"*CLS", false},  // the connection's own error queue
      {"*IDN?", false},
      {"*OPC?", false},
      {"SYST:ERR?", false},
      {"UNIT:LIST?", false},
      {"UNIT0:CHAN1:BASE?", false},
      {"UNIT0:CHAN1:DIV?", false},
      {"UNIT0:CHAN1:EDGE?", false},
      {"UNIT0:CHAN1:STAT?", false},
      {"UNIT0:CHAN1:FETC?", false},  // moves the connection's own cursor
      {"UNIT0:CHAN1:INT?", false},
      {"UNIT0:CHAN1:STATISTICS?", false},
  };
  for (const auto& c : cases) {
    const pelcor::cli::ScpiLine parsed = ParseScpiLine(c.line);
    ASSERT_EQ(parsed.commands.size(), 1u) << c.line;
    EXPECT_EQ(parsed.commands.front().ChangesState(), c.changes) << c.line;
  }
}

TEST(ScpiParser, EveryErrorHasItsText) {
  const std::pair<int, std::string> cases[] = {
      {0, "No error"},
      {-113, "Undefined header"},
      {-222, "Data out of range"},
      {-221, "Settings conflict"},
      {-203, "Command protected"},
      {-223, "Too much data"},
      {-200, "Execution error"},
      {-108, "Parameter not allowed"},
      {-109, "Missing parameter"},
      {-350, "Queue overflow"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(pelcor::cli::ScpiErrorText(code), text) << code;
}

}  // namespace
}  // namespace pelcor_cli_test
