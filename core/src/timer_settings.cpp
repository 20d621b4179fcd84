#include "pelcor/timer_settings.h"

namespace pelcor {

std::optional<int> IndexOfText(std::span<const std::string_view> texts, std::string_view text) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::optional<int> ParseBaseTimer(std::string_view text) {
  // "µs" with the micro sign or the Greek mu, as people type it.
  if (text == "1\xC2\xB5s" || text == "1\xCE\xBCs") return 1;
  if (text == "10\xC2\xB5s" || text == "10\xCE\xBCs") return 2;
  if (text == "100\xC2\xB5s" || text == "100\xCE\xBCs") return 3;
  return IndexOfText(kBaseTimerTexts, text);
}

std::optional<int> ParseDivider(std::string_view text) {
  return IndexOfText(kDividerTexts, text);
}

}  // namespace pelcor
