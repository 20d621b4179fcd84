#include "cp932_text.h"

#include <iconv.h>

#include <cerrno>

namespace pelcor::cli {

namespace {

// The characters of data lines, so that the usual line needs no converter call.
struct KnownChar {
  std::string_view utf8;
  std::string_view cp932;
};
constexpr KnownChar kKnownChars[] = {
    {"\xCE\xBC", "\x83\xCA"},      // μ
    {"\xE6\x99\x82", "\x8E\x9E"},  // 時
    {"\xE9\x96\x93", "\x8A\xD4"},  // 間
    {"\xE5\x88\x86", "\x95\xAA"},  // 分
    {"\xE7\xA7\x92", "\x95\x62"},  // 秒
};

bool AppendKnown(std::string_view utf8, std::string& out) {
  const std::size_t start = out.size();
  std::size_t i = 0;
  while (i < utf8.size()) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      out.push_back(utf8[i++]);
      continue;
    }
    bool matched = false;
    for (const KnownChar& known : kKnownChars) {
      if (utf8.substr(i, known.utf8.size()) == known.utf8) {
        out.append(known.cp932);
        i += known.utf8.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      out.resize(start);
      return false;
    }
  }
  return true;
}

void AppendConverted(std::string_view utf8, std::string& out) {
  const iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (char c : utf8) out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
    return;
  }
  char* in = const_cast<char*>(utf8.data());  // iconv does not write through its input
  std::size_t in_left = utf8.size();
  while (in_left > 0) {
    char buffer[256];
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t result = iconv(cd, &in, &in_left, &dst, &dst_left);
    const int err = errno;
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (result != static_cast<std::size_t>(-1) || err == E2BIG) continue;
    out.push_back('?');
    // Skip the rest of the character CP932 lacks (its continuation bytes).
    ++in;
    --in_left;
    while (in_left > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80) {
      ++in;
      --in_left;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
}

}  // namespace

void AppendCp932(std::string_view utf8, std::string& out) {
  if (!AppendKnown(utf8, out)) AppendConverted(utf8, out);
}

std::string ToCp932(std::string_view utf8) {
  std::string out;
  AppendCp932(utf8, out);
  return out;
}

}  // namespace pelcor::cli
