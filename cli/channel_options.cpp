#include "channel_options.h"

#include <algorithm>

#include "option_checks.h"
#include "pelcorio.h"

namespace pelcor::cli {

namespace {

std::vector<int> EachOnce(const std::vector<int>& values, int offset) {
  std::vector<int> once;
  for (int value : values) {
    if (std::find(once.begin(), once.end(), value + offset) == once.end()) once.push_back(value + offset);
  }
  return once;
}

std::vector<std::string> FormatNames() {
  std::vector<std::string> names;
  for (const LogFormat& format : LogFormats()) names.emplace_back(format.name);
  return names;
}

// "dat (the panel's log file: ...) or csv (...)"
std::string FormatChoices() {
  std::string text;
  const auto formats = LogFormats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (i > 0) text += i + 1 == formats.size() ? " or " : ", ";
    text += std::string(formats[i].name) + " (" + std::string(formats[i].description) + ")";
  }
  return text;
}

}  // namespace

std::vector<int> ChannelOptions::Units() const {
  return EachOnce(unit_ids, 0);
}

std::vector<int> ChannelOptions::Channels() const {
  return EachOnce(channel_numbers, -1);
}

void ChannelOptions::Apply(RunSettings& settings) const {
  settings.base_timer = *ParseBaseTimer(base);
  settings.divider = *ParseDivider(divider);
  settings.edge = *ParseEdge(edge);
}

void AddChannelOptions(CLI::App& command, ChannelOptions& options, bool required) {
  command.add_option("--unit", options.unit_ids, "unit ID 0 to 3; repeat or list (0,2) for several units")
      ->required(required)
      ->delimiter(',')
      ->check(WholeNumber(0, PELCOR_CHANNEL_UNIT_IDS - 1));
  command
      .add_option("--channel", options.channel_numbers, "channels 1 to 3 as the panel shows them, e.g. 1,3")
      ->required(required)
      ->delimiter(',')
      ->check(WholeNumber(1, PELCOR_CHANNELS_PER_UNIT));
  command.add_option("--base", options.base, "base timer: " + Choices(kBaseTimerTexts))
      ->check(NameCheck(ParseBaseTimer, "a base timer (" + Choices(kBaseTimerTexts) + ")"))
      ->capture_default_str();
  command.add_option("--divider", options.divider, "input divider: " + Choices(kDividerTexts))
      ->check(NameCheck(ParseDivider, "a divider (" + Choices(kDividerTexts) + ")"))
      ->capture_default_str();
  command.add_option("--edge", options.edge, "input edge: rising or falling")
      ->check(NameCheck(ParseEdge, "an edge (rising, falling)"))
      ->capture_default_str();
}

void AddFileOptions(CLI::App& command, FileOptions& options, bool required, const std::string& output_help) {
  command.add_option("--format", options.format, "file format: " + FormatChoices())
      ->check(CLI::IsMember(FormatNames()))
      ->capture_default_str();
  command.add_option("--display", options.display, "dat lines in the form hms, s, ms or us")
      ->check(NameCheck(ParseDisplay, "a display form (hms, s, ms, us)"))
      ->capture_default_str();
  command.add_option("--output", options.output, output_help)->required(required);
  command.add_option("--split", options.split, "start a new numbered file every N lines")
      ->check(WholeNumber(1, kMaxCount));
}

}  // namespace pelcor::cli
