// UTF-8 to code page 932, the encoding of dat files.
#pragma once

#include <string>
#include <string_view>

namespace pelcor::cli {

// Appends the CP932 bytes of `utf8` to `out`; characters CP932 lacks become "?".
void AppendCp932(std::string_view utf8, std::string& out);
std::string ToCp932(std::string_view utf8);

}  // namespace pelcor::cli
