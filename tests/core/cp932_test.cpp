// The bytes a log file's text becomes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hex.h"
#include "pelcor/cp932.h"

namespace pelcor::testing {
namespace {

const std::string kEdgeLabel = "\x93\xfc\x97\xcd\x83\x47\x83\x62\x83\x57 = ";  // 入力エッジ =
const std::string kRising = "\x97\xa7\x82\xbf\x8f\xe3\x82\xaa\x82\xe8";        // 立ち上がり

TEST(FileEncoding, Cp932Bytes) {
  struct Case {
    const char* utf8;
    std::string bytes;
  };
  const std::vector<Case> cases{
      {"123.4567 ms", "123.4567 ms"},
      {"分周器 = ", "\x95\xaa\x8e\xfc\x8a\xed\x20\x3d\x20"},
      {"12.5 μs",
       "12.5 \x83\xca"
       "s"},
      {"0時間7分9.4967295秒",
       "0\x8e\x9e\x8a\xd4"
       "7\x95\xaa"
       "9.4967295\x95\x62"},
      {"入力エッジ = 立ち上がり", kEdgeLabel + kRising},
      {"1分2,5秒",
       "1\x95\xaa"
       "2,5\x95\x62"},  // a known character beside ASCII only
      {"1分2٫5秒",
       "1\x95\xaa"
       "2?5\x95\x62"},  // an Arabic decimal mark CP932 lacks
      {"9 μs€",
       "9 \x83\xca"
       "s?"},  // known characters, then one CP932 lacks
      {"\xff"
       "A\xe6\x99",
       "?A?"},  // broken UTF-8
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(ToCp932(c.utf8)), Hex(c.bytes)) << c.utf8;
}

TEST(FileEncoding, AppendsToWhatIsThere) {
  std::string out = "A";
  AppendCp932("秒", out);
  AppendCp932("€", out);
  EXPECT_EQ(Hex(out), Hex("A\x95\x62?"));
}

}  // namespace
}  // namespace pelcor::testing
