// Reading log files back in tests: their bytes, their lines ended by CR LF, their text from CP932;
// the csv header as the formats table writes it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pelcor/log_format.h"

#ifndef _WIN32
#include <iconv.h>
#endif

namespace pelcor::testing {

// The csv format's header row, without its line end.
inline std::string CsvHeader() {
  const LogFormat* csv = FindLogFormat("csv");
  return csv != nullptr ? csv->header(RunSettings{}).at(0) : std::string("no csv format");
}

// The bytes of a file; empty when it cannot be read.
inline std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lines ended by CR LF, without their ends; fails the test when text follows the last CR LF.
inline std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "text after the last CR LF: " << text.substr(start);
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

#ifndef _WIN32
// CP932 bytes as UTF-8; fails the test at a byte that is not CP932.
inline std::string FromCp932(const std::string& bytes) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "iconv has no CP932";
    return {};
  }
  std::string in = bytes;
  std::string out(bytes.size() * 3 + 16, '\0');
  char* in_ptr = in.data();
  std::size_t in_left = in.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
    ADD_FAILURE() << "not CP932 at byte " << (in.size() - in_left);
  }
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}
#endif

}  // namespace pelcor::testing
