// The PELCOR_VIRTUAL_UNITS and PELCOR_VIRTUAL_LATENCY_US syntax: what they accept, and what the
// kit says about them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "wdapi1021_virtual.h"

namespace wdapi::virt {
namespace {

struct ListCase {
  std::string text;
  bool valid;
  std::vector<UnitConfig> units;  // when valid
  std::string bad_item;           // when not: the part the message must quote
};

UnitConfig Unit(int id, double f1 = 10, double f2 = 100, double f3 = 1000,
                std::array<uint64_t, kChannels> delay_ns = {}) {
  return {id, {f1, f2, f3}, delay_ns};
}

TEST(ParseUnitList, AcceptsValidListsAndNamesTheBadItemOtherwise) {
  const std::vector<ListCase> cases = {
      {"", true, {}, ""},
      {"   ", true, {}, ""},
      {"0", true, {Unit(0)}, ""},
      {"0:100/10/20000,2", true, {Unit(0, 100, 10, 20000), Unit(2)}, ""},
      {" 3 : 0.5 / 0 / 1000.25 , 255 ", true, {Unit(3, 0.5, 0, 1000.25), Unit(255)}, ""},
      {"1,1", true, {Unit(1), Unit(1)}, ""},
      {"007:.5/2./0", true, {Unit(7, 0.5, 2, 0)}, ""},
      // A late input: F Hz from T seconds after the channel's start.
      {"0:20000@1/0/5@0.25", true, {Unit(0, 20000, 0, 5, {1'000'000'000, 0, 250'000'000})}, ""},
      {"0:1 @ 1000000/0@0/0", true, {Unit(0, 1, 0, 0, {1'000'000'000'000'000, 0, 0})}, ""},
      {"0:1@1000000.1/0/0", false, {}, "\"1000000.1\""},
      {"0:1@/0/0", false, {}, "\"1@\""},
      {"0:1@-1/0/0", false, {}, "\"-1\""},
      {"0:1@1@2/0/0", false, {}, "\"1@2\""},
      {"0:@1/0/0", false, {}, "\"\""},
      {"0,,1", false, {}, "\"\""},
      {"0,", false, {}, "\"\""},
      {"x", false, {}, "\"x\""},
      {"256", false, {}, "\"256\""},
      {"-1", false, {}, "\"-1\""},
      {"1:1/2", false, {}, "\"1:1/2\""},
      {"1:1/2/3/4", false, {}, "\"1:1/2/3/4\""},
      {"1:", false, {}, "\"1:\""},
      {":1/2/3", false, {}, "\":1/2/3\""},
      {"1:1/-2/3", false, {}, "\"1:1/-2/3\""},
      {"1:a/2/3", false, {}, "\"1:a/2/3\""},
      {"1:1e3/2/3", false, {}, "\"1:1e3/2/3\""},
      {"1:inf/2/3", false, {}, "\"1:inf/2/3\""},
      {"1:1..2/2/3", false, {}, "\"1:1..2/2/3\""},
      {"1:./2/3", false, {}, "\"1:./2/3\""},
      {"2, 1:1//3", false, {}, "\"1:1//3\""},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    std::string error;
    const auto result = ParseUnitList(c.text, &error);
    ASSERT_EQ(result.has_value(), c.valid) << error;
    if (c.valid) {
      ASSERT_EQ(result->size(), c.units.size());
      for (size_t i = 0; i < c.units.size(); ++i) {
        EXPECT_EQ((*result)[i].unit_id, c.units[i].unit_id) << "unit " << i;
        EXPECT_EQ((*result)[i].input_hz, c.units[i].input_hz) << "unit " << i;
        EXPECT_EQ((*result)[i].input_delay_ns, c.units[i].input_delay_ns) << "unit " << i;
      }
    } else {
      EXPECT_NE(error.find("PELCOR_VIRTUAL_UNITS"), std::string::npos) << error;
      EXPECT_NE(error.find(c.bad_item), std::string::npos) << error;
    }
  }
  EXPECT_FALSE(ParseUnitList("x", nullptr).has_value());  // the message is optional
}

struct EnvironmentCase {
  const char* units;    // null: unset
  const char* latency;  // null: unset
  bool serve;
  size_t unit_count;
  uint64_t latency_us;
  std::vector<std::string> said;  // parts of the line for standard error; empty: nothing is said
};

TEST(ReadEnvironment, ServesOnlyNamedUnitsCapsTheLatencyAndSaysSoInOneLine) {
  const std::vector<EnvironmentCase> cases = {
      // Unset, empty or blank units leave the bus to USB.
      {nullptr, nullptr, false, 0, 0, {}},
      {"", nullptr, false, 0, 0, {}},
      {" \t", "250", false, 0, 250, {}},
      // Named units serve, and one line says which, with their inputs and the delay.
      {"0:100/10/20000,2",
       nullptr,
       true,
       2,
       0,
       {"virtual units", "unit 0 with inputs 100/10/20000 Hz", "unit 2 with inputs 10/100/1000 Hz",
        "no delay"}},
      {"1:0.5/0/1000.25", "", true, 1, 0, {"inputs 0.5/0/1000.25 Hz", "no delay"}},
      {"1:20000@1/0@0/3@0.5", nullptr, true, 1, 0, {"inputs 20000@1/0/3@0.5 Hz"}},
      {"1", " 250 ", true, 1, 250, {"250 microseconds", "PELCOR_VIRTUAL_LATENCY_US"}},
      // The delay stops at the 30000 ms transfer limit, however large the number.
      {"1", "30000000", true, 1, 30'000'000, {"30000000 microseconds"}},
      {"1", "30000001", true, 1, 30'000'000, {"30000000 microseconds", "\"30000001\" capped"}},
      {"1", "18446744073709551", true, 1, 30'000'000, {"capped at the 30000 ms transfer limit"}},
      {"1", "18446744073709551615", true, 1, 30'000'000, {"capped"}},
      // A number beyond 64 bits is refused, as text that is no number is: no unit is plugged.
      {"1",
       "18446744073709551616",
       true,
       0,
       0,
       {"PELCOR_VIRTUAL_LATENCY_US", "\"18446744073709551616\" is too large", "no virtual unit"}},
      {"1", "-5", true, 0, 0, {"\"-5\" is not a whole number", "no virtual unit"}},
      {nullptr, "fast", false, 0, 0, {"\"fast\" is not a whole number"}},
      // A frequency message names the forms that are accepted.
      {"1:1e3/2/3",
       nullptr,
       true,
       0,
       0,
       {"\"1e3\"", "such as 1000 or 0.5", "no exponent", "no virtual unit"}},
      {"1,x", "250", true, 0, 250, {"PELCOR_VIRTUAL_UNITS", "\"x\"", "no virtual unit"}},
  };
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(std::string("units ") + (c.units ? "\"" + std::string(c.units) + "\"" : "unset") +
                 ", latency " + (c.latency ? "\"" + std::string(c.latency) + "\"" : "unset"));
    const EnvironmentRequest request = ReadEnvironment(c.units, c.latency);
    EXPECT_EQ(request.serve, c.serve);
    EXPECT_EQ(request.units.size(), c.unit_count);
    EXPECT_EQ(request.latency_us, c.latency_us);
    if (c.said.empty()) {
      EXPECT_EQ(request.message, "");
      continue;
    }
    ASSERT_FALSE(request.message.empty());
    EXPECT_EQ(std::count(request.message.begin(), request.message.end(), '\n'), 1) << request.message;
    EXPECT_EQ(request.message.back(), '\n');
    for (const std::string& part : c.said) {
      EXPECT_NE(request.message.find(part), std::string::npos) << "\"" << part << "\" in " << request.message;
    }
  }
}

}  // namespace
}  // namespace wdapi::virt
