// The program's module PELCORIO: the seven functions of the PELCORIO library, each bound by name at
// its own first call from the library loaded by name at the first call of any, and ShowErrorMessage.
//
// The library is looked for next to the program first, then on the system's library path.
// When it or a function cannot be bound, the program ends: a report of what could not be found and
// where it was looked for goes to standard error and, when a display exists, to a message box; the
// exit status is 3.
#pragma once

#include <cstdint>

namespace pelcor {

void Pelcor_Load();
void Pelcor_Unload();
int16_t Pelcor_Chk(int16_t unit_id);
int16_t Pelcor_Counter_Start(int16_t unit_id, int8_t channel, int8_t edge, int8_t divider, int8_t base_timer);
int16_t Pelcor_Counter_Stop(int16_t unit_id, int8_t channel);
int16_t Pelcor_Fifo_Cnt(int16_t unit_id, int8_t channel, int16_t* count);
int16_t Pelcor_Fifo_Read(int16_t unit_id, int8_t channel, int16_t* count, int32_t* high, int32_t* low);

// The message box for a nonzero result of a library call: texts for 1, 2, 6, 8 and 9; any other
// code shows nothing.
void ShowErrorMessage(int16_t code);

// The text ShowErrorMessage shows for a code, or null when it shows none.
const char* ErrorMessageText(int16_t code);

}  // namespace pelcor
