// The program's module PELCORIO: the seven functions of the PELCORIO library, each bound by name at
// its own first call from the library loaded by name at the first call of any, and ShowErrorMessage.
// Each has the signature and results of the library's function of the same name (pelcorio.h, the
// library's public header); the binding checks that at compile time.
//
// The library is looked for next to the program first, then on the system's library path.
// When it or a function cannot be bound, the program ends: a report of what could not be found and
// where it was looked for goes to standard error and, when a display exists, to a message box; the
// exit status is 3.
#pragma once

#include <cstdint>

namespace pelcor {

struct LibraryCalls;

void Pelcor_Load();
void Pelcor_Unload();
int16_t Pelcor_Chk(int16_t unit_id);
int16_t Pelcor_Counter_Start(int16_t unit_id, int8_t channel, int8_t edge, int8_t divider, int8_t base_timer);
int16_t Pelcor_Counter_Stop(int16_t unit_id, int8_t channel);
int16_t Pelcor_Fifo_Cnt(int16_t unit_id, int8_t channel, int16_t* count);
int16_t Pelcor_Fifo_Read(int16_t unit_id, int8_t channel, int16_t* count, int32_t* high, int32_t* low);

// The library's channel functions that the acquisition engine calls from its threads, bound now (the
// program ends as above when one is missing).
LibraryCalls BoundChannelFunctions();

// The message box for a failed call: the Japanese text of the core's result table (result_text.h)
// for each failure result the library names (PELCOR_BAD_UNIT_ID, PELCOR_NO_DRIVER, PELCOR_NO_UNIT,
// PELCOR_BAD_PARAMETER, PELCOR_USB_ERROR) and the engine's kQueueNoMemory; any other code,
// PELCOR_OK included, shows nothing.
void ShowErrorMessage(int16_t code);

}  // namespace pelcor
