// CLI11 checks of option values, in the command's own words. Internal to the command.
#pragma once

#include <CLI/CLI.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace pelcor::cli {

inline constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();

// A whole number from `low` to `high`, in decimal digits only. CLI11's own number checks let "5x"
// through as 5 and a number too large for the option's type as its wrapped or saturated value,
// and they name a range of doubles; this names the option's own range.
CLI::Validator WholeNumber(uint64_t low, uint64_t high);

// The text is one of the names a parser knows.
template <class Parse>
CLI::Validator NameCheck(Parse parse, std::string description) {
  return CLI::Validator(
      [parse, description](std::string& text) -> std::string {
        return parse(text) ? std::string() : "'" + text + "' is not " + description;
      },
      "");
}

// "a, b, c"
template <std::size_t N>
std::string Choices(const std::array<std::string_view, N>& texts) {
  std::string joined;
  for (std::string_view text : texts) joined += (joined.empty() ? "" : ", ") + std::string(text);
  return joined;
}

}  // namespace pelcor::cli
