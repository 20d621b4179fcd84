/* PELCORIO: access to PELCOR-Z counter units on the USB bus.
 *
 * Seven exported C functions. Pelcor_Load opens the driver connection; from then on the units that
 * are plugged in are filed by the unit ID that each reports (0 to 15). The channel functions drive
 * one of the three capture channels (0 to 2) of the units with IDs 0 to 3.
 *
 * Threads: calls for different units may run at the same time; calls for one unit must not overlap
 * (a command and its reply are not locked against another caller of the same unit). Pelcor_Chk may
 * be called from any thread. Pelcor_Load and Pelcor_Unload must overlap no other call. The driver
 * kit files units from threads of its own meanwhile. The library allocates nothing and shows
 * nothing: it reports through its results alone. Every transfer blocks the caller for at most
 * 30000 ms and is made once.
 *
 * Arguments are tested in a fixed order (unit ID, channel, further parameters, presence of the
 * unit), and the first failing test decides the result before anything is sent.
 * While no driver connection is open (before Pelcor_Load, after Pelcor_Unload) no unit counts as present.
 */
#ifndef PELCORIO_H
#define PELCORIO_H

#include <stdint.h>

/* Exported by the library's own build (CMake defines PELCORIO_EXPORTS there), imported by its
 * callers. PELCORIO_STATIC: the library is linked statically (its test programs on Windows). */
#if defined(_WIN32)
#if defined(PELCORIO_STATIC)
#define PELCORIO_API
#elif defined(PELCORIO_EXPORTS)
#define PELCORIO_API __declspec(dllexport)
#else
#define PELCORIO_API __declspec(dllimport)
#endif
#else
#define PELCORIO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t PelcorResult;

enum {
  PELCOR_OK = 0,            /* success */
  PELCOR_BAD_UNIT_ID = 1,   /* channel functions: unit ID outside 0..3 */
  PELCOR_NO_DRIVER = 2,     /* Pelcor_Chk: no driver connection open */
  PELCOR_NO_UNIT = 6,       /* no unit with this ID is filed */
  PELCOR_BAD_PARAMETER = 8, /* a parameter out of range (Pelcor_Chk: also the unit ID), or a null pointer */
  PELCOR_USB_ERROR = 9      /* a transfer failed or timed out; no retry was made */
};

/* The unit's limits, as the functions below check them. */
enum {
  PELCOR_UNIT_IDS = 16,         /* Pelcor_Chk: unit IDs 0..15 */
  PELCOR_CHANNEL_UNIT_IDS = 4,  /* the channel functions: unit IDs 0..3 */
  PELCOR_CHANNELS_PER_UNIT = 3, /* channels 0..2 (Ch1..Ch3) */
  PELCOR_EDGES = 2,             /* edge 0 rising, 1 falling */
  PELCOR_DIVIDERS = 6,          /* divider indexes 0..5: 1/1 .. 1/100000 */
  PELCOR_BASE_TIMERS = 5,       /* base timer indexes 0..4: 100 ns .. 1 ms */
  PELCOR_FIFO_DEPTH = 512,      /* captures a channel's FIFO holds; Pelcor_Fifo_Cnt reports at most this */
  PELCOR_MAX_ENTRIES_PER_READ = 250 /* entries of one FIFO read command; Pelcor_Fifo_Read makes passes */
};

/* The 32-bit timer value of a capture from the halves Pelcor_Fifo_Read delivers (0..65535 each):
 * high * 65536 + low. Computed in the caller; no library function. */
static inline uint32_t PelcorCapture(int32_t high, int32_t low) {
  return ((uint32_t)high << 16) + (uint32_t)low;
}

/* Opens the driver connection and clears the unit table; from then on the units that the kit
 * reports are filed. A connection already open (a second Pelcor_Load without Pelcor_Unload) is
 * first ended as Pelcor_Unload ends it. Reports nothing; on failure every Pelcor_Chk answers
 * PELCOR_NO_DRIVER. */
PELCORIO_API void Pelcor_Load(void);

/* Ends the driver connection; does nothing when none is open. The unit table keeps its entries
 * until the next Pelcor_Load, but no channel function reaches a unit meanwhile. A program that
 * loads the library at run time calls Pelcor_Unload before it unloads it (FreeLibrary, dlclose):
 * the driver kit's threads call into the library while a connection is open. On Windows a library
 * freed with its connection open stays loaded until Pelcor_Unload. */
PELCORIO_API void Pelcor_Unload(void);

/* Is a unit with this ID (0..15) filed? No transfer.
 * @returns PELCOR_NO_DRIVER when no driver connection is open (tested first),
 *          PELCOR_BAD_PARAMETER for an ID outside 0..15,
 *          PELCOR_OK when a unit with the ID is filed, PELCOR_NO_UNIT when none is. */
PELCORIO_API PelcorResult Pelcor_Chk(int16_t unit_id);

/* The four channel functions below test in this order, and the first failing test decides:
 *   PELCOR_BAD_UNIT_ID    unit ID outside 0..3
 *   PELCOR_BAD_PARAMETER  channel outside 0..2, a further parameter out of range, a null pointer
 *   PELCOR_NO_UNIT        no unit with the ID is filed, or no driver connection is open
 *   PELCOR_USB_ERROR      a transfer failed or timed out (nothing is retried)
 *   PELCOR_OK             the unit answered every command */

/* Starts a channel: edge 0 rising / 1 falling, divider index 0..5 (1/1 .. 1/100000), base timer
 * index 0..4 (100 ns .. 1 ms). One command and its reply.
 * @returns PELCOR_OK, PELCOR_BAD_UNIT_ID, PELCOR_BAD_PARAMETER, PELCOR_NO_UNIT or PELCOR_USB_ERROR. */
PELCORIO_API PelcorResult Pelcor_Counter_Start(int16_t unit_id, int8_t channel, int8_t edge, int8_t divider,
                                               int8_t base_timer);

/* Stops a channel. One command and its reply.
 * @returns PELCOR_OK, PELCOR_BAD_UNIT_ID, PELCOR_BAD_PARAMETER, PELCOR_NO_UNIT or PELCOR_USB_ERROR. */
PELCORIO_API PelcorResult Pelcor_Counter_Stop(int16_t unit_id, int8_t channel);

/* Stores the number of captures waiting in the channel's FIFO (0..512) in *count; *count is written
 * only with PELCOR_OK. One command and its reply.
 * @returns PELCOR_OK, PELCOR_BAD_UNIT_ID, PELCOR_BAD_PARAMETER (also for a null count),
 *          PELCOR_NO_UNIT or PELCOR_USB_ERROR. */
PELCORIO_API PelcorResult Pelcor_Fifo_Cnt(int16_t unit_id, int8_t channel, int16_t* count);

/* Takes up to *count (1..512) captures out of the channel's FIFO, in passes of at most 250 entries
 * (one command and its reply each): high[i] and low[i] receive the high and low 16 bits of
 * capture i (0..65535 each). The arrays must have room for *count entries; the caller keeps
 * ownership of all three pointers.
 * @returns PELCOR_OK: *count holds the number delivered (fewer when the FIFO held fewer);
 *          PELCOR_USB_ERROR: *count keeps its value and the arrays hold the entries of the passes
 *            that succeeded;
 *          PELCOR_BAD_UNIT_ID, PELCOR_BAD_PARAMETER (also for a count outside 1..512 or a null
 *            pointer) or PELCOR_NO_UNIT: nothing is written. */
PELCORIO_API PelcorResult Pelcor_Fifo_Read(int16_t unit_id, int8_t channel, int16_t* count, int32_t* high,
                                           int32_t* low);

#ifdef __cplusplus
}
#endif

#endif /* PELCORIO_H */
