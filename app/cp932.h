// The text encoding of log files: the system's ANSI code page, which is code page 932 (Shift_JIS
// with the Windows extensions) on the Japanese systems the files are read on. No Qt: the panel's
// log files and the command-line logger share it.
#pragma once

#include <string>
#include <string_view>

namespace pelcor {

// Appends the encoded form of `utf8` to `out`. A character the code page lacks, or a broken UTF-8
// sequence, becomes one "?". On Linux the code page is always 932 (through iconv); on Windows it is
// the system's ANSI code page (WideCharToMultiByte with CP_ACP).
void AppendCp932(std::string_view utf8, std::string& out);

// The encoded form of `utf8`.
std::string ToCp932(std::string_view utf8);

}  // namespace pelcor
