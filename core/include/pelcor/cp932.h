// The text encoding of log files: code page 932 (Shift_JIS with the Windows extensions), the ANSI
// code page of the Japanese systems the files are read on, on every system: a Windows whose ANSI
// code page is another (English, German) would lose every Japanese character of the file to "?".
// No Qt: the panel's log files and the command-line logger share it.
#pragma once

#include <string>
#include <string_view>

namespace pelcor {

// Appends the encoded form of `utf8` to `out`. A character the code page lacks, or a broken UTF-8
// sequence, becomes one "?" (no look-alike stands in). Through WideCharToMultiByte on Windows,
// through iconv elsewhere.
void AppendCp932(std::string_view utf8, std::string& out);

// The encoded form of `utf8`.
std::string ToCp932(std::string_view utf8);

}  // namespace pelcor
