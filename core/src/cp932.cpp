#include "pelcor/cp932.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace pelcor {
namespace {

// The non-ASCII characters of data lines ("μs", "時間", "分", "秒") with their code page 932
// bytes, so that the usual line needs no converter call.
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

// Byte by byte: the known characters are two or three bytes long, far below what a library
// comparison is worth calling for.
bool StartsWith(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (text[k] != prefix[k]) return false;
  }
  return true;
}

// The known character that each UTF-8 lead byte may begin (their lead bytes differ), or -1.
constexpr std::array<int8_t, 256> kKnownByLead = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t k = 0; k < std::size(kKnownChars); ++k)
    table[static_cast<unsigned char>(kKnownChars[k].utf8[0])] = static_cast<int8_t>(k);
  return table;
}();

// No known character is longer in code page 932 than in UTF-8, so the encoded text fits in the
// UTF-8 text's length.
constexpr bool NeverLonger() {
  for (const KnownChar& known : kKnownChars) {
    if (known.cp932.size() > known.utf8.size()) return false;
  }
  return true;
}
static_assert(NeverLonger());

// Appends the CP932 form of `utf8` to `out` when it holds nothing but ASCII and the known
// characters; returns false (with `out` unchanged) otherwise. This runs for every line logged: the
// text is written straight into `out`'s room, and a known character is found by its lead byte.
bool EncodeKnown(std::string_view utf8, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + utf8.size());
  char* to = out.data() + start;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x80) {
      *to++ = static_cast<char>(byte);
      ++i;
      continue;
    }
    const int k = kKnownByLead[byte];
    if (k < 0 || !StartsWith(utf8.substr(i), kKnownChars[static_cast<std::size_t>(k)].utf8)) {
      out.resize(start);
      return false;
    }
    const KnownChar& known = kKnownChars[static_cast<std::size_t>(k)];
    for (const char c : known.cp932) *to++ = c;
    i += known.utf8.size();
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return true;
}

#ifdef _WIN32
constexpr UINT kCodePage932 = 932;

void EncodeGeneral(std::string_view utf8, std::string& out) {
  if (utf8.empty()) return;
  const int in_len = static_cast<int>(utf8.size());
  const int wide_len = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_len, nullptr, 0);
  if (wide_len <= 0) return;
  std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_len, wide.data(), wide_len);
  // No best fit: a character that code page 932 lacks becomes "?", as iconv makes it, rather than
  // a look-alike that differs between systems.
  const int needed = WideCharToMultiByte(kCodePage932, WC_NO_BEST_FIT_CHARS, wide.data(), wide_len, nullptr,
                                         0, "?", nullptr);
  if (needed <= 0) return;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(needed));
  WideCharToMultiByte(kCodePage932, WC_NO_BEST_FIT_CHARS, wide.data(), wide_len, out.data() + start, needed,
                      "?", nullptr);
}
#else
// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// One converter per thread, opened at first use and kept: opening one costs far more than a line.
class Cp932Converter {
 public:
  Cp932Converter() : cd_(iconv_open("CP932", "UTF-8")) {}
  ~Cp932Converter() {
    if (valid()) iconv_close(cd_);
  }
  Cp932Converter(const Cp932Converter&) = delete;
  Cp932Converter& operator=(const Cp932Converter&) = delete;

  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  void Convert(std::string_view utf8, std::string& out) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // iconv takes a non-const input pointer but does not write through it.
    char* in = const_cast<char*>(utf8.data());
    std::size_t in_left = utf8.size();
    while (in_left > 0) {
      char buffer[256];
      char* dst = buffer;
      std::size_t dst_left = sizeof buffer;
      const std::size_t result = iconv(cd_, &in, &in_left, &dst, &dst_left);
      const int err = errno;
      out.append(buffer, static_cast<std::size_t>(dst - buffer));
      if (result != static_cast<std::size_t>(-1) || err == E2BIG) continue;
      // A character that CP932 lacks, or broken UTF-8: one "?" and on with the next character.
      out.push_back('?');
      const std::size_t skip = err == EINVAL ? in_left : Utf8Length(static_cast<unsigned char>(*in));
      const std::size_t step = skip < in_left ? skip : in_left;
      in += step;
      in_left -= step;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
  }

 private:
  iconv_t cd_;
};

void EncodeGeneral(std::string_view utf8, std::string& out) {
  thread_local Cp932Converter converter;
  if (converter.valid()) {
    converter.Convert(utf8, out);
    return;
  }
  // No converter on this system: ASCII passes, everything else becomes "?".
  for (std::size_t i = 0; i < utf8.size();) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    out.push_back(byte < 0x80 ? static_cast<char>(byte) : '?');
    i += Utf8Length(byte);
  }
}
#endif

}  // namespace

void AppendCp932(std::string_view utf8, std::string& out) {
  if (!EncodeKnown(utf8, out)) EncodeGeneral(utf8, out);
}

std::string ToCp932(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  AppendCp932(utf8, out);
  return out;
}

}  // namespace pelcor
