// The PELCOR_VIRTUAL_UNITS syntax: what it accepts and how it names what it refuses.
#include <gtest/gtest.h>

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

UnitConfig Unit(int id, double f1 = 10, double f2 = 100, double f3 = 1000) {
  return {id, {f1, f2, f3}};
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
      }
    } else {
      EXPECT_NE(error.find("PELCOR_VIRTUAL_UNITS"), std::string::npos) << error;
      EXPECT_NE(error.find(c.bad_item), std::string::npos) << error;
    }
  }
  EXPECT_FALSE(ParseUnitList("x", nullptr).has_value());  // the message is optional
}

}  // namespace
}  // namespace wdapi::virt
