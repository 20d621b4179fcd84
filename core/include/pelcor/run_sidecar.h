// A command-line run's sidecar: `<stem>.json` beside each log file it writes (run_CH1_001.json beside
// run_CH1_001.csv), saying what the file measured and when: the software, the host and the command,
// the run it belongs to (one run_id for every file of a run, parts chained by previous_file), the
// unit, channel and settings, the host's UTC time of the channel's start command (which sets the
// unit's timer to 0) with that command's round trip as its uncertainty, and at the close the rows,
// the overflow marks, a loss after the last row, and `complete`.
//
// A sidecar is written whole or not at all: each time as a new file, put on the disk and renamed
// over the old one, so that a reader never sees half of one. `complete` is false until the file
// closes whole; a run that is killed leaves it false beside a file of whole lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelcor {

inline constexpr int kSidecarFormatVersion = 1;

struct RunSidecar {
  int format_version = kSidecarFormatVersion;
  std::string software;                      // "pelcor 1.0.0"
  std::string host;                          // the host's name
  std::vector<std::string> command;          // the command line, program name first
  std::string run_id;                        // a UUID shared by every file of one run
  std::string file;                          // the data file's name, without its folder
  std::string format;                        // "csv" or "dat"
  int part = 1;                              // 1, 2, ... under a split
  std::optional<std::string> previous_file;  // the part before, without its folder
  int unit = 0;
  int channel = 1;                      // 1..3, as on the panel
  std::string base;                     // "100ns" .. "1ms"
  int64_t divider = 1;                  // N of 1/N
  std::string edge;                     // "rising" or "falling"
  std::optional<int64_t> start_utc_ns;  // nanoseconds since 1970-01-01 UTC; none before the start
  int64_t start_uncertainty_ns = 0;
  bool complete = false;
  // Known at the close (none while the file is written):
  std::optional<int64_t> end_utc_ns;
  std::optional<uint64_t> rows;
  std::optional<uint64_t> overflow_marks;
  std::optional<bool> lost_at_end;
};

// `dir/run_CH1_001.csv` -> `dir/run_CH1_001.json`.
std::string SidecarPath(std::string_view data_path);
// The file's name without its folder.
std::string FileNamePart(std::string_view path);

// The sidecar as a JSON object, its keys in a fixed order, one per line, ending with a newline; or
// `compact`, on one line without a newline.
std::string SidecarJson(const RunSidecar& sidecar, bool compact = false);
// A sidecar read back; nothing (with *error saying why) when the text is no JSON object or a key
// has the wrong type. Unknown keys are ignored, missing ones keep their defaults.
std::optional<RunSidecar> ParseSidecar(std::string_view json, std::string* error);

// Writes `text` to `path` as a new file (`path` + ".new"), puts it on the disk and renames it over
// `path`. False with *error naming the file and the reason.
bool ReplaceFileWith(const std::string& path, std::string_view text, std::string* error);
// Whether anything has this name already.
bool PathIsTaken(const std::string& path);
// Reads a whole regular file of at most `limit` bytes. Nothing when it cannot.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit);

// "2026-12-17T16:07:16.123456Z": UTC with microseconds.
std::string UtcText(int64_t utc_ns);
// The host's UTC clock now, in nanoseconds since 1970-01-01 (leap seconds not counted).
int64_t UtcNowNs();
// A random (version 4) UUID in its usual text form.
std::string NewRunId();
// The host's name; "unknown" when the system gives none.
std::string HostName();
// JSON's text for a string: quoted, with ", \ and control characters escaped.
std::string JsonString(std::string_view text);

}  // namespace pelcor
