// The options that `pelcor log` and `pelcor serve` share: the channels to start with their
// settings, and the form of their files. Internal to the command (it takes CLI11's types).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "channel_settings.h"
#include "pelcor/log_format.h"
#include "pelcor/timer_settings.h"

namespace pelcor::cli {

struct ChannelOptions {
  std::vector<int> unit_ids;
  std::vector<int> channel_numbers;  // 1..3
  std::string base{kBaseTimerTexts.front()}, divider{kDividerTexts.front()}, edge{kEdgeTexts.front()};

  // The unit IDs and the channel indexes (Ch1 is 0) named, each once, in the order first named.
  std::vector<int> Units() const;
  std::vector<int> Channels() const;
  // The base timer, divider and edge into `settings`.
  void Apply(RunSettings& settings) const;
};
// --unit, --channel (both required when `required`), --base, --divider, --edge.
void AddChannelOptions(CLI::App& command, ChannelOptions& options, bool required);

struct FileOptions {
  std::string format{LogFormats().front().name};
  std::string display{kDisplayTexts.front()};
  std::string output;
  uint64_t split = 0;

  const LogFormat& Format() const { return *FindLogFormat(format); }
  int DisplayMode() const { return *ParseDisplay(display); }
};
// --format, --display, --output (with `output_help`; required when `required`), --split.
void AddFileOptions(CLI::App& command, FileOptions& options, bool required, const std::string& output_help);

}  // namespace pelcor::cli
