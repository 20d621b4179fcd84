/*
 * Maps the numeric results of the device library, the recorder library and the acquisition engine
 * to English or Japanese messages, by a linear search of one fixed table.
 */
#include "pelcor/result_text.h"

#include <array>

#include "pelcor/acquisition_engine.h"
#include "pelcorio.h"

namespace pelcor {
namespace {

// One table row: a result code with its message in each language.
struct ResultTexts {
  int code;
  const char* english;
  const char* japanese;  // the program's message
};

// The recorder library's own results (its header names them; its build holds them to these).
constexpr int kRecorderNotOpen = 32;
constexpr int kRecorderAlreadyOpen = 33;

// Codes are expected to be distinct, since Find returns the first row that matches.
constexpr std::array<ResultTexts, 9> kTexts{{
    {PELCOR_OK, "success", "正常終了しました"},
    {PELCOR_BAD_UNIT_ID, "unit ID out of range", "ID番号が不正です"},
    {PELCOR_NO_DRIVER, "no driver connection", "ドライバが正しくインストールされていません"},
    {PELCOR_NO_UNIT, "the unit is not present", "デバイスが見つかりません"},
    {PELCOR_BAD_PARAMETER, "parameter out of range", "パラメータエラーです"},
    {PELCOR_USB_ERROR, "USB communication error", "USB通信エラーです"},
    {kRecorderNotOpen, "the recorder is not open", "レコーダが開かれていません"},
    {kRecorderAlreadyOpen, "the recorder is open already", "レコーダはすでに開かれています"},
    {kQueueNoMemory, "not enough memory for the channel's queue",
     "チャンネルのキューに必要なメモリがありません"},
}};

// Walks all rows in order; a code not in the table gives null.
const ResultTexts* Find(int code) {
  for (const ResultTexts& texts : kTexts) {
    if (texts.code == code) return &texts;
  }
  return nullptr;
}

}  // namespace

bool KnownResult(int code) {
  return Find(code) != nullptr;
}

const char* ResultText(int code, TextLanguage language) {
  const ResultTexts* texts = Find(code);
  // An unknown code still gets a fixed text in the chosen language rather than null, so callers
  // can print any result directly.
  if (texts == nullptr) return language == TextLanguage::kJapanese ? "不明な結果です" : "unknown result";
  return language == TextLanguage::kJapanese ? texts->japanese : texts->english;
}

}  // namespace pelcor
