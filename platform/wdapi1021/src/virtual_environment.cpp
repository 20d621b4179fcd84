// PELCOR_VIRTUAL_UNITS and PELCOR_VIRTUAL_LATENCY_US: their syntax, and the one line the kit says
// about them on standard error, so that virtual units are never taken for real ones.
#include "virtual_environment.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace wdapi::virt {
namespace {

constexpr char kPrefix[] = "wdapi1021: ";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only. `too_large` tells a number beyond 64 bits from text that is no number at all.
std::optional<uint64_t> ParseWhole(std::string_view s, bool* too_large = nullptr) {
  if (too_large != nullptr) *too_large = false;
  if (!AllDigits(s)) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range && too_large != nullptr) *too_large = true;
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Digits with at most one decimal point; no sign, exponent, "inf" or "nan".
std::optional<double> ParseFrequency(std::string_view s) {
  if (s.empty() || std::count(s.begin(), s.end(), '.') > 1) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return std::nullopt;
  if (s == ".") return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string Quote(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// The shortest text that reads back as the same frequency, in the form the variable takes.
std::string FrequencyText(double hz) {
  char buffer[400];  // fixed notation of the largest double needs 309 digits
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, hz, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

std::optional<UnitConfig> ParseUnit(std::string_view item, std::string* why) {
  UnitConfig config;
  const size_t colon = item.find(':');
  const std::string_view id_text = Trim(item.substr(0, colon));
  const auto id = ParseWhole(id_text);
  if (!id) {
    *why = "the unit ID " + Quote(id_text) + " is not a whole number";
    return std::nullopt;
  }
  if (*id > 255) {
    *why = "the unit ID " + std::string(id_text) + " is out of range 0 to 255";
    return std::nullopt;
  }
  config.unit_id = static_cast<int>(*id);
  if (colon == std::string_view::npos) return config;

  std::string_view rest = item.substr(colon + 1);
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t slash = rest.find('/');
    parts.push_back(Trim(rest.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != static_cast<size_t>(kChannels)) {
    *why = "expected three frequencies in Hz, Ch1/Ch2/Ch3";
    return std::nullopt;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t at = parts[i].find('@');
    const std::string_view frequency = Trim(parts[i].substr(0, at));
    const auto hz = ParseFrequency(frequency);
    if (!hz) {
      *why = "the frequency " + Quote(frequency) +
             " is not a number of Hz of 0 or more; write digits with at most one decimal point, such as "
             "1000 or 0.5 (no sign, no exponent)";
      return std::nullopt;
    }
    config.input_hz[i] = *hz;
    if (at == std::string_view::npos) continue;
    const std::string_view delay_text = Trim(parts[i].substr(at + 1));
    const auto delay = ParseFrequency(delay_text);
    if (!delay || *delay > kMaxDelayS) {
      *why = "the delay " + Quote(delay_text) + " of " + Quote(parts[i]) +
             " is not a number of seconds from 0 to 1000000; write F@T for an input of F Hz that begins "
             "T seconds after the channel's start, such as 20000@1";
      return std::nullopt;
    }
    config.input_delay_ns[i] = static_cast<uint64_t>(std::llround(*delay * 1e9));
  }
  return config;
}

struct Latency {
  uint64_t us = 0;
  bool capped = false;
};

// Blanks alone count as unset. On error returns nullopt with the reason in *why.
std::optional<Latency> ParseLatency(std::string_view text, std::string* why) {
  const std::string_view value = Trim(text);
  if (value.empty()) return Latency{};
  bool too_large = false;
  const auto us = ParseWhole(value, &too_large);
  if (too_large) {
    *why = std::string(kLatencyVariable) + ": " + Quote(text) + " is too large to read (any value above " +
           std::to_string(kMaxLatencyUs) +
           " microseconds, the 30000 ms transfer limit, is taken as that limit)";
    return std::nullopt;
  }
  if (!us) {
    *why = std::string(kLatencyVariable) + ": " + Quote(text) + " is not a whole number of microseconds";
    return std::nullopt;
  }
  return *us > kMaxLatencyUs ? Latency{kMaxLatencyUs, true} : Latency{*us, false};
}

std::string Announcement(const std::vector<UnitConfig>& units, const Latency& latency,
                         const char* latency_text) {
  std::string line = std::string(kPrefix) + "virtual units serve instead of USB (" + kUnitsVariable + "):";
  for (size_t i = 0; i < units.size(); ++i) {
    line += i == 0 ? " unit " : ", unit ";
    line += std::to_string(units[i].unit_id) + " with inputs ";
    for (size_t c = 0; c < units[i].input_hz.size(); ++c) {
      if (c > 0) line += '/';
      line += FrequencyText(units[i].input_hz[c]);
      if (units[i].input_delay_ns[c] > 0)
        line += "@" + FrequencyText(static_cast<double>(units[i].input_delay_ns[c]) / 1e9);
    }
    line += " Hz";
  }
  if (latency.us == 0) {
    line += "; no delay added to transfers";
  } else {
    line += "; " + std::to_string(latency.us) + " microseconds added to every transfer (" + kLatencyVariable;
    if (latency.capped) line += " " + Quote(latency_text) + " capped at the 30000 ms transfer limit";
    line += ")";
  }
  return line + "\n";
}

}  // namespace

std::optional<std::vector<UnitConfig>> ParseUnitList(std::string_view text, std::string* error) {
  std::vector<UnitConfig> units;
  if (Trim(text).empty()) return units;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view item = Trim(text.substr(0, comma));
    std::string why;
    std::optional<UnitConfig> unit;
    if (item.empty()) {
      why = "empty item";
    } else {
      unit = ParseUnit(item, &why);
    }
    if (!unit) {
      if (error != nullptr) *error = std::string(kUnitsVariable) + ": bad item " + Quote(item) + ": " + why;
      return std::nullopt;
    }
    units.push_back(*unit);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return units;
}

EnvironmentRequest ReadEnvironment(const char* units, const char* latency) {
  EnvironmentRequest request;
  request.serve = units != nullptr && !Trim(units).empty();

  std::string why;
  const std::optional<Latency> delay = latency == nullptr ? Latency{} : ParseLatency(latency, &why);
  if (!delay) {
    request.message = kPrefix + why + "; no virtual unit is plugged\n";
    return request;
  }
  request.latency_us = delay->us;
  if (!request.serve) return request;

  auto list = ParseUnitList(units, &why);
  if (!list) {
    request.message = kPrefix + why + "; no virtual unit is plugged\n";
    return request;
  }
  request.units = std::move(*list);
  request.message = Announcement(request.units, *delay, latency);
  return request;
}

EnvironmentRequest ReadProcessEnvironment() {
  return ReadEnvironment(std::getenv(kUnitsVariable), std::getenv(kLatencyVariable));
}

}  // namespace wdapi::virt
