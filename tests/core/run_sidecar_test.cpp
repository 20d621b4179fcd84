// A run's sidecar: its JSON read back as written, its UTC times, its run identity, and its
// replacement in one step.
#include "pelcor/run_sidecar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace pelcor {
namespace {

// Fills every field as a finished second part of a run would have them: the host holds a quote, a
// backslash and non-ASCII text, and the command a Windows path, a tab and a control character, so
// the writer's escaping is exercised; rows is above the largest signed 32-bit value.
RunSidecar Closed() {
  RunSidecar s;
  s.software = "pelcor 9.8.7";
  s.host = "lab \"7\"\\ 計測";
  s.command = {"pelcor", "log", "--output", "C:\\data\\run\t1", "\x01"};
  s.run_id = NewRunId();
  s.file = "run_CH2_002.csv";
  s.format = "csv";
  s.part = 2;
  s.previous_file = "run_CH2_001.csv";
  s.unit = 3;
  s.channel = 2;
  s.base = "10us";
  s.divider = 100000;
  s.edge = "falling";
  s.start_utc_ns = 1'797'523'636'123'456'000;
  s.start_uncertainty_ns = 1'234'567;
  s.complete = true;
  s.end_utc_ns = 1'797'523'700'000'001'000;
  s.rows = 4'000'000'000ull;
  s.overflow_marks = 3;
  s.lost_at_end = true;
  return s;
}

// Compares field by field, format_version included, which Closed never sets, so its default must
// also survive the round trip.
void ExpectSame(const RunSidecar& a, const RunSidecar& b) {
  EXPECT_EQ(a.format_version, b.format_version);
  EXPECT_EQ(a.software, b.software);
  EXPECT_EQ(a.host, b.host);
  EXPECT_EQ(a.command, b.command);
  EXPECT_EQ(a.run_id, b.run_id);
  EXPECT_EQ(a.file, b.file);
  EXPECT_EQ(a.format, b.format);
  EXPECT_EQ(a.part, b.part);
  EXPECT_EQ(a.previous_file, b.previous_file);
  EXPECT_EQ(a.unit, b.unit);
  EXPECT_EQ(a.channel, b.channel);
  EXPECT_EQ(a.base, b.base);
  EXPECT_EQ(a.divider, b.divider);
  EXPECT_EQ(a.edge, b.edge);
  EXPECT_EQ(a.start_utc_ns, b.start_utc_ns);
  EXPECT_EQ(a.start_uncertainty_ns, b.start_uncertainty_ns);
  EXPECT_EQ(a.complete, b.complete);
  EXPECT_EQ(a.end_utc_ns, b.end_utc_ns);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.overflow_marks, b.overflow_marks);
  EXPECT_EQ(a.lost_at_end, b.lost_at_end);
}

TEST(RunSidecar, ReadsBackWhatItWroteOpenAndClosed) {
  // An open first part: the previous file and the fields known only at the end are left empty, and
  // must come back empty rather than as zero or false.
  RunSidecar open = Closed();
  open.part = 1;
  open.previous_file.reset();
  open.complete = false;
  open.end_utc_ns.reset();
  open.rows.reset();
  open.overflow_marks.reset();
  open.lost_at_end.reset();
  for (const RunSidecar& s : {Closed(), open, RunSidecar{}}) {
    const std::string json = SidecarJson(s);
    std::string error;
    const auto back = ParseSidecar(json, &error);
    ASSERT_TRUE(back.has_value()) << error << "\n" << json;
    ExpectSame(*back, s);
  }
  // In the open sidecar's text, empty fields are written as null, the uncertainty in seconds
  // (1,234,567 ns as 0.001234567), and the start as UTC text to the microsecond.
  const std::string json = SidecarJson(open);
  for (const char* key :
       {"\"previous_file\": null", "\"end_utc\": null", "\"rows\": null", "\"lost_at_end\": null",
        "\"complete\": false", "\"format_version\": 1", "\"start_uncertainty_s\": 0.001234567",
        "\"start_utc\": \"2026-12-17T16:07:16.123456Z\"", "\"divider\": 100000"})
    EXPECT_NE(json.find(key), std::string::npos) << key << "\n" << json;
  EXPECT_NE(json.find("\\u0001"), std::string::npos) << "a control character is escaped";
}

// Each text fails for its own reason: empty, not an object, unterminated, a missing value,
// trailing text, a raw newline in a string, a string or number where a number or boolean belongs,
// a number in the command list, or an unknown escape; each must also set the error.
TEST(RunSidecar, RefusesTextThatIsNoSidecar) {
  for (const char* text :
       {"", "[]", "{", "{\"unit\": }", "{\"unit\": 1} x", "{\"file\": \"a\nb\"}", "{\"unit\": \"3\"}",
        "{\"complete\": 1}", "{\"command\": [1]}", "{\"file\": \"\\q\"}"}) {
    std::string error;
    EXPECT_FALSE(ParseSidecar(text, &error).has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  std::string error;
  const auto unknown = ParseSidecar("{\"later_key\": {\"x\": 1}}", &error);
  EXPECT_FALSE(unknown.has_value()) << "nested objects are not read";
  const auto extra =
      ParseSidecar("{\"later_key\": [\"x\"], \"unit\": 2, \"file\": \"\\u00e9\\ud83d\\ude00\"}", &error);
  ASSERT_TRUE(extra.has_value()) << error;
  EXPECT_EQ(extra->unit, 2);
  EXPECT_EQ(extra->file, "é😀");
}

TEST(RunSidecar, TimesAndNames) {
  EXPECT_EQ(UtcText(0), "1970-01-01T00:00:00.000000Z");
  // Nanoseconds are cut to microseconds, not rounded: 999,999,999 ns past the second still reads
  // .999999 within the same second.
  EXPECT_EQ(UtcText(951'782'400'999'999'999), "2000-02-29T00:00:00.999999Z");
  EXPECT_EQ(UtcText(4'102'444'799'000'001'000), "2099-12-31T23:59:59.000001Z");
  const int64_t now = UtcNowNs();
  EXPECT_GT(now, 1'700'000'000'000'000'000);
  // The extension after the last separator gives way to .json, whichever separator is used; a dot
  // only in a folder name leaves the file name whole, and .json is appended.
  EXPECT_EQ(SidecarPath("/data/run_CH1_001.csv"), "/data/run_CH1_001.json");
  EXPECT_EQ(SidecarPath("C:\\d.x\\run_CH1_001.dat"), "C:\\d.x\\run_CH1_001.json");
  EXPECT_EQ(SidecarPath("d.x/run"), "d.x/run.json");
  EXPECT_EQ(FileNamePart("/data/run_CH1_001.csv"), "run_CH1_001.csv");
  EXPECT_EQ(FileNamePart("run.csv"), "run.csv");
  // A random version-4 UUID in lower case, with version digit 4 and variant digit 8 to b; a
  // hundred in a row must all differ.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewRunId();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_FALSE(HostName().empty());
}

TEST(RunSidecar, ReplacesTheFileWholeAndLeavesNothingElse) {
  const auto dir = std::filesystem::temp_directory_path() / ("pelcor_sidecar_" + NewRunId());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "run_CH1_001.json").string();
  // A stale .new file beside the target, as an interrupted replacement would leave it, must be
  // gone once the target is written, so the directory ends with the one file.
  std::ofstream(path + ".new") << "left by a killed run";
  std::string error;
  ASSERT_TRUE(ReplaceFileWith(path, "first", &error)) << error;
  ASSERT_TRUE(ReplaceFileWith(path, "second, longer", &error)) << error;
  EXPECT_EQ(ReadSmallFile(path, 100), "second, longer");
  // Gives nothing at all, not a cut text, when the file is longer than the limit (14 bytes against
  // 5).
  EXPECT_EQ(ReadSmallFile(path, 5), std::nullopt) << "over the limit";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()),
            1);
  // A missing folder makes the replacement fail, with an error that names the path.
  EXPECT_FALSE(ReplaceFileWith((dir / "missing" / "x.json").string(), "x", &error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelcor
