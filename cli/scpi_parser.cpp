#include "scpi_parser.h"

#include <array>
#include <charconv>
#include <span>

#include "pelcorio.h"

namespace pelcor::cli {

namespace {

struct ErrorText {
  int code;
  std::string_view text;
};
constexpr std::array<ErrorText, 10> kErrorTexts{{
    {kScpiNoError, "No error"},
    {kScpiExecutionError, "Execution error"},
    {kScpiCommandProtected, "Command protected"},
    {kScpiParameterNotAllowed, "Parameter not allowed"},
    {kScpiMissingParameter, "Missing parameter"},
    {kScpiUndefinedHeader, "Undefined header"},
    {kScpiSettingsConflict, "Settings conflict"},
    {kScpiDataOutOfRange, "Data out of range"},
    {kScpiTooMuchData, "Too much data"},
    {kScpiQueueOverflow, "Queue overflow"},
}};

constexpr std::array<std::string_view, PELCOR_BASE_TIMERS> kBaseTexts{"100NS", "1US", "10US", "100US", "1MS"};
constexpr std::array<std::string_view, PELCOR_DIVIDERS> kDividerTexts{"1",    "10",    "100",
                                                                      "1000", "10000", "100000"};
constexpr std::array<std::string_view, PELCOR_EDGES> kEdgeTexts{"RIS", "FALL"};
constexpr std::array<std::string_view, PELCOR_EDGES> kEdgeLongTexts{"RISING", "FALLING"};

// One level of a header: its long and short form, and whether it takes a numeric suffix.
struct Mnemonic {
  std::string_view long_form;
  std::string_view short_form;
  bool suffix = false;
};

enum class Form { kQuery, kSet, kBoth };
enum class Parameter { kNone, kBase, kDivider, kEdge, kFetchMax };

struct HeaderEntry {
  ScpiHeader header;
  std::span<const Mnemonic> path;  // for a common command: one mnemonic, '*' included
  Form form;
  Parameter parameter;  // of the setting form; of the query for FETCh?
};

constexpr Mnemonic kIdn[]{{"*IDN", "*IDN"}};
constexpr Mnemonic kRst[]{{"*RST", "*RST"}};
constexpr Mnemonic kCls[]{{"*CLS", "*CLS"}};
constexpr Mnemonic kOpc[]{{"*OPC", "*OPC"}};
constexpr Mnemonic kSystem = {"SYSTEM", "SYST"};
constexpr Mnemonic kUnit = {"UNIT", "UNIT", true};
constexpr Mnemonic kChannel = {"CHANNEL", "CHAN", true};
constexpr Mnemonic kSystemErrorPath[]{kSystem, {"ERROR", "ERR"}};
constexpr Mnemonic kUnitListPath[]{{"UNIT", "UNIT"}, {"LIST", "LIST"}};
constexpr Mnemonic kBasePath[]{kUnit, kChannel, {"BASE", "BASE"}};
constexpr Mnemonic kDividerPath[]{kUnit, kChannel, {"DIVIDER", "DIV"}};
constexpr Mnemonic kEdgePath[]{kUnit, kChannel, {"EDGE", "EDGE"}};
constexpr Mnemonic kStartPath[]{kUnit, kChannel, {"START", "STAR"}};
constexpr Mnemonic kStopPath[]{kUnit, kChannel, {"STOP", "STOP"}};
constexpr Mnemonic kStatePath[]{kUnit, kChannel, {"STATE", "STAT"}};
constexpr Mnemonic kFetchPath[]{kUnit, kChannel, {"FETCH", "FETC"}};
constexpr Mnemonic kIntervalPath[]{kUnit, kChannel, {"INTERVAL", "INT"}};
constexpr Mnemonic kStatisticsPath[]{kUnit, kChannel, {"STATISTICS", "STATISTICS"}};

constexpr std::array<HeaderEntry, 15> kHeaders{{
    {ScpiHeader::kIdentify, kIdn, Form::kQuery, Parameter::kNone},
    {ScpiHeader::kReset, kRst, Form::kSet, Parameter::kNone},
    {ScpiHeader::kClearStatus, kCls, Form::kSet, Parameter::kNone},
    {ScpiHeader::kOperationComplete, kOpc, Form::kQuery, Parameter::kNone},
    {ScpiHeader::kSystemError, kSystemErrorPath, Form::kQuery, Parameter::kNone},
    {ScpiHeader::kUnitList, kUnitListPath, Form::kQuery, Parameter::kNone},
    {ScpiHeader::kBase, kBasePath, Form::kBoth, Parameter::kBase},
    {ScpiHeader::kDivider, kDividerPath, Form::kBoth, Parameter::kDivider},
    {ScpiHeader::kEdge, kEdgePath, Form::kBoth, Parameter::kEdge},
    {ScpiHeader::kStart, kStartPath, Form::kSet, Parameter::kNone},
    {ScpiHeader::kStop, kStopPath, Form::kSet, Parameter::kNone},
    {ScpiHeader::kState, kStatePath, Form::kQuery, Parameter::kNone},
    {ScpiHeader::kFetch, kFetchPath, Form::kQuery, Parameter::kFetchMax},
    {ScpiHeader::kInterval, kIntervalPath, Form::kQuery, Parameter::kNone},
    {ScpiHeader::kStatistics, kStatisticsPath, Form::kQuery, Parameter::kNone},
}};

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameUpper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (Upper(text[i]) != upper[i]) return false;
  }
  return true;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Decimal digits only, as a number; nothing for anything else or a number beyond 64 bits.
std::optional<uint64_t> WholeNumber(std::string_view text) {
  uint64_t value = 0;
  if (text.empty() || !IsDigit(text.front())) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One mnemonic of a header as it came: its letters, and its numeric suffix when it has one.
struct Token {
  std::string_view name;
  std::optional<uint64_t> suffix;  // UINT64_MAX for digits beyond 64 bits
};

// Splits "UNIT0:CHAN1:BASE" into its mnemonics. False for a malformed header.
bool SplitHeader(std::string_view header, std::vector<Token>* tokens) {
  for (;;) {
    const std::size_t colon = header.find(':');
    std::string_view part = header.substr(0, colon);
    std::size_t digits = part.size();
    while (digits > 0 && IsDigit(part[digits - 1])) --digits;
    Token token{part.substr(0, digits), std::nullopt};
    if (token.name.empty()) return false;
    for (char c : token.name) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    if (digits < part.size()) token.suffix = WholeNumber(part.substr(digits)).value_or(UINT64_MAX);
    tokens->push_back(token);
    if (colon == std::string_view::npos) return true;
    header.remove_prefix(colon + 1);
  }
}

bool Matches(const Token& token, const Mnemonic& mnemonic) {
  if (token.suffix && !mnemonic.suffix) return false;
  return SameUpper(token.name, mnemonic.long_form) || SameUpper(token.name, mnemonic.short_form);
}

const HeaderEntry* FindHeader(std::span<const Token> tokens) {
  for (const HeaderEntry& entry : kHeaders) {
    if (entry.path.size() != tokens.size()) continue;
    bool all = true;
    for (std::size_t i = 0; i < tokens.size() && all; ++i) all = Matches(tokens[i], entry.path[i]);
    if (all) return &entry;
  }
  return nullptr;
}

std::optional<int> IndexOf(std::span<const std::string_view> texts, std::string_view text) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (SameUpper(text, texts[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

// The parameters of one unit into `command`. Returns an error code, 0 when they are right.
int ParseParameters(const HeaderEntry& entry, std::string_view text, ScpiCommand* command) {
  std::vector<std::string_view> values;
  if (!text.empty()) {
    for (;;) {
      const std::size_t comma = text.find(',');
      values.push_back(Trim(text.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  }
  const Parameter parameter =
      command->query && entry.parameter != Parameter::kFetchMax ? Parameter::kNone : entry.parameter;
  if (parameter == Parameter::kNone) return values.empty() ? kScpiNoError : kScpiParameterNotAllowed;
  if (values.empty()) {
    return parameter == Parameter::kFetchMax ? kScpiNoError : kScpiMissingParameter;
  }
  if (values.size() > 1) return kScpiParameterNotAllowed;
  const std::string_view value = values.front();
  std::optional<int> index;
  switch (parameter) {
    case Parameter::kBase:
      index = IndexOf(kBaseTexts, value);
      break;
    case Parameter::kDivider:
      if (const std::optional<uint64_t> n = WholeNumber(value)) {
        for (std::size_t i = 0; i < kDividerTexts.size() && !index; ++i) {
          if (WholeNumber(kDividerTexts[i]) == n) index = static_cast<int>(i);
        }
      }
      break;
    case Parameter::kEdge:
      index = IndexOf(kEdgeTexts, value);
      if (!index) index = IndexOf(kEdgeLongTexts, value);
      break;
    case Parameter::kFetchMax:
      if (const std::optional<uint64_t> n = WholeNumber(value)) {
        command->max = *n;
        return kScpiNoError;
      }
      return kScpiDataOutOfRange;
    case Parameter::kNone:
      break;
  }
  if (!index) return kScpiDataOutOfRange;
  command->value = *index;
  return kScpiNoError;
}

// Parses one program message unit (trimmed, not empty). `path` is the subsystem of the header
// before it, and becomes this header's.
int ParseUnit(std::string_view unit, std::vector<Token>* path, ScpiCommand* command) {
  std::size_t blank = 0;
  while (blank < unit.size() && !IsBlank(unit[blank])) ++blank;
  std::string_view header = unit.substr(0, blank);
  const std::string_view parameters = Trim(unit.substr(blank));

  command->query = header.ends_with('?');
  if (command->query) header.remove_suffix(1);
  const HeaderEntry* entry = nullptr;
  std::vector<Token> tokens;
  if (header.starts_with('*')) {
    // A common command: its own name, and no subsystem of its own.
    for (const HeaderEntry& candidate : kHeaders) {
      if (candidate.path.size() == 1 && SameUpper(header, candidate.path.front().long_form))
        entry = &candidate;
    }
  } else {
    const bool from_root = header.starts_with(':');
    if (from_root) header.remove_prefix(1);
    if (!SplitHeader(header, &tokens)) return kScpiUndefinedHeader;
    if (!from_root && !path->empty()) {
      std::vector<Token> relative = *path;
      relative.insert(relative.end(), tokens.begin(), tokens.end());
      entry = FindHeader(relative);
      if (entry != nullptr) tokens = std::move(relative);
    }
    if (entry == nullptr) entry = FindHeader(tokens);
    if (entry != nullptr) path->assign(tokens.begin(), tokens.end() - 1);
  }
  if (entry == nullptr) return kScpiUndefinedHeader;
  if ((entry->form == Form::kQuery && !command->query) || (entry->form == Form::kSet && command->query)) {
    return kScpiUndefinedHeader;
  }
  command->header = entry->header;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!entry->path[i].suffix) continue;
    const uint64_t suffix = tokens[i].suffix.value_or(1);
    if (i == 0) {  // UNIT
      if (suffix > kScpiMaxUnit) return kScpiDataOutOfRange;
      command->unit = static_cast<int>(suffix);
    } else {
      if (suffix < 1 || suffix > PELCOR_CHANNELS_PER_UNIT) return kScpiDataOutOfRange;
      command->channel = static_cast<int>(suffix) - 1;
    }
  }
  return ParseParameters(*entry, parameters, command);
}

}  // namespace

std::string_view ScpiErrorText(int code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == code) return entry.text;
  }
  return {};
}

bool ScpiCommand::ChangesState() const {
  switch (header) {
    case ScpiHeader::kReset:
    case ScpiHeader::kStart:
    case ScpiHeader::kStop:
      return true;
    case ScpiHeader::kBase:
    case ScpiHeader::kDivider:
    case ScpiHeader::kEdge:
      return !query;
    default:
      return false;
  }
}

ScpiLine ParseScpiLine(std::string_view line) {
  ScpiLine parsed;
  std::vector<Token> path;
  for (;;) {
    const std::size_t semicolon = line.find(';');
    const std::string_view unit = Trim(line.substr(0, semicolon));
    if (!unit.empty()) {
      ScpiCommand command;
      parsed.error = ParseUnit(unit, &path, &command);
      if (parsed.error != kScpiNoError) return parsed;
      parsed.commands.push_back(command);
    }
    if (semicolon == std::string_view::npos) return parsed;
    line.remove_prefix(semicolon + 1);
  }
}

std::string_view ScpiBaseText(int base_timer) {
  return kBaseTexts[static_cast<std::size_t>(base_timer)];
}

std::string_view ScpiDividerText(int divider) {
  return kDividerTexts[static_cast<std::size_t>(divider)];
}

std::string_view ScpiEdgeText(int edge) {
  return kEdgeTexts[static_cast<std::size_t>(edge)];
}

}  // namespace pelcor::cli
