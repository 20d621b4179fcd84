// The results of PELCORIO and of the acquisition engine and its C face, in words: one table for
// every front end. pelcor says them in English; PelcorPanel shows the Japanese ones; the recorder
// library hands out both, for Python and any other caller.
#pragma once

namespace pelcor {

enum class TextLanguage { kEnglish, kJapanese };

// Whether the table has a text for the code.
bool KnownResult(int code);

// The code's text (UTF-8, static, never null): PELCORIO's results, the engine's kQueueNoMemory
// and the recorder library's own results. A code the table does not know gets "unknown result"
// ("不明な結果です").
const char* ResultText(int code, TextLanguage language);

}  // namespace pelcor
