/* pelcor_recorder: recording from PELCOR-Z units without loss, for any language that loads a C library.
 *
 * A C face of the acquisition engine that PelcorPanel and pelcor record with. PelcorRec_Open loads
 * PELCORIO's driver connection and starts the engine; from then on one thread of the engine per unit
 * (IDs 0 to 3) makes every library call for that unit. It visits the unit's running channels at a
 * pace that follows their inputs, so that no FIFO fills, and keeps each channel's captures in a queue
 * of its own until the caller takes them. The caller only takes: no call here waits for a capture.
 *
 * Captures: each is the channel's 32-bit timer value at an edge (it wraps to 0 after 0xFFFFFFFF),
 * oldest first, and an overflow mark. A capture carries the mark when captures may be missing right
 * before it: the unit's FIFO was full (the unit drops what finds it full) or the channel's queue was
 * full because the caller took too late (the engine drops what finds it full). No capture is dropped
 * without the next capture that is kept carrying the mark, or, when none is kept after it before the
 * channel's acquisition ends, without the status's lost_at_end saying so.
 *
 * Threads: PelcorRec_Open and PelcorRec_Close wait for the calls in progress and hold off new ones
 * until they return. Every other function may be called from any thread, also at the same time.
 * While the recorder is open, the engine owns the channel functions of units 0..3: a program must
 * not call PELCORIO's Pelcor_Counter_*, Pelcor_Fifo_* or Pelcor_Load/Pelcor_Unload meanwhile
 * (Pelcor_Chk is harmless). The caller owns every pointer it passes; nothing is kept after a call.
 *
 * Results are PELCORIO's codes where they mean the same (pelcorio.h), and two of the recorder's own.
 * Arguments are tested in this order, and the first failing test decides:
 *   PELCOR_REC_NOT_OPEN   the recorder is not open (tested first)
 *   PELCOR_BAD_UNIT_ID    channel functions: unit ID outside 0..3
 *   PELCOR_BAD_PARAMETER  channel outside 0..2, a further parameter out of range, a null pointer
 * and then the functions' own results below. Channels are numbered 0..2 (Ch1..Ch3), as in PELCORIO.
 */
#ifndef PELCOR_RECORDER_H
#define PELCOR_RECORDER_H

#include <stdint.h>

#include "pelcorio.h"

/* Exported by the recorder's own build (CMake defines PELCOR_RECORDER_EXPORTS there), imported by
 * its callers. */
#if defined(_WIN32)
#if defined(PELCOR_RECORDER_EXPORTS)
#define PELCOR_RECORDER_API __declspec(dllexport)
#else
#define PELCOR_RECORDER_API __declspec(dllimport)
#endif
#else
#define PELCOR_RECORDER_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  PELCOR_REC_NOT_OPEN = 32,         /* a call before PelcorRec_Open or after PelcorRec_Close */
  PELCOR_REC_ALREADY_OPEN = 33,     /* PelcorRec_Open while the recorder is open */
  PELCOR_REC_NO_MEMORY = 34,        /* PelcorRec_Start: the machine cannot hold the channel's queue */
  PELCOR_REC_QUEUE_DEFAULT = 131072 /* captures per channel queue when PelcorRec_Open is given 0 */
};

/* A channel's figures since its latest start (all 0 before the first). The counters only grow until
 * the next start. */
typedef struct PelcorRecStatus {
  uint64_t captures;            /* captures put into the queue */
  uint64_t overflow_marks;      /* of these, the ones that carry the overflow mark */
  uint64_t fifo_full_visits;    /* visits whose read took a whole FIFO (512 captures) */
  uint64_t queue_dropped;       /* captures that found the queue full */
  uint64_t queued;              /* captures waiting in the queue now */
  int32_t acquiring;            /* 1: started, and neither stopped nor ended by an error since */
  int32_t fifo_count;           /* what the latest visit's read took, 0..512: the FIFO's fill */
  int32_t error;                /* the read result that ended the acquisition, else PELCOR_OK */
  int32_t drain_error;          /* the read result of the drain after a stop, else PELCOR_OK */
  int32_t lost_at_end;          /* 1: the acquisition has ended (stop, failure) with captures lost after
                                   the last one queued: the last read took a whole FIFO, or the
                                   queue was full. No capture comes after them to carry the mark: this
                                   is the only place that tells of them. Else 0. */
  int32_t scheduling;           /* the scheduling of the engine's thread that visits the channel, since
                                   the latest start: 1 real-time (granted by the system: see the user
                                   guide's "Real-time scheduling"), 0 normal (time-shared; a busy machine
                                   can then keep it from a visit until the unit's FIFO is full) */
  int64_t start_utc_ns;         /* the host's UTC clock at the latest start command, which sets the
                                   channel's timer to 0: nanoseconds since 1970-01-01 00:00:00 UTC
                                   (leap seconds not counted), the middle of the command's round trip;
                                   0 before the first start. A capture's UTC time is this plus its
                                   timer value (unwrapped) times the base timer's period. */
  int64_t start_uncertainty_ns; /* that round trip: the start lies within half of it either side */
  uint64_t longest_gap_ns;      /* the longest time between two visits of the channel (the start counts
                                   as the first), 0 before the first visit */
  uint64_t longest_full_gap_ns; /* of these, the longest before a visit that took a whole FIFO, else 0.
                                   The FIFO lasts 512 captures: a gap far longer than that at the input's
                                   rate was the host keeping the engine's thread from its visit */
} PelcorRecStatus;

/* Opens PELCORIO's driver connection (Pelcor_Load) and starts the engine, with room for
 * queue_capacity captures per channel (0: PELCOR_REC_QUEUE_DEFAULT, about 3 s at 40 kHz). A
 * channel's queue is made at its first start. The kit files the units plugged in at that moment
 * from its own thread, one after another, each with a transfer of its own: the call returns once
 * every one of them is filed, however slow the bus, so that PelcorRec_Units and the channel
 * functions find them.
 * @returns PELCOR_OK;
 *          PELCOR_REC_ALREADY_OPEN: the open recorder stays as it is;
 *          PELCOR_BAD_PARAMETER: queue_capacity below 0, nothing is opened;
 *          PELCOR_NO_DRIVER: the driver connection failed, nothing stays open. */
PELCOR_RECORDER_API PelcorResult PelcorRec_Open(int32_t queue_capacity);

/* Sends the stop command to every channel that still acquires (without a drain: what they held is
 * lost), ends the engine's threads and the driver connection (Pelcor_Unload). Every capture not yet
 * taken is gone afterwards. Does nothing when the recorder is not open. Calls that come from other
 * threads while it waits for the calls in progress wait for it, so that it gets in soon. */
PELCOR_RECORDER_API void PelcorRec_Close(void);

/* The units filed now: bit i of *present is set when a unit with ID i (0..15) is. No transfer.
 * @returns PELCOR_OK, PELCOR_REC_NOT_OPEN or PELCOR_BAD_PARAMETER (null pointer). */
PELCOR_RECORDER_API PelcorResult PelcorRec_Units(uint16_t* present);

/* Empties the channel's queue, resets its figures and starts it: edge 0 rising / 1 falling, divider
 * index 0..5 (1/1 .. 1/100000), base timer index 0..4 (100 ns .. 1 ms). The start command is sent by
 * the unit's thread between two visits; the call returns when it is done.
 * @returns PELCORIO's result of Pelcor_Counter_Start (PELCOR_OK, PELCOR_BAD_UNIT_ID,
 *          PELCOR_BAD_PARAMETER, PELCOR_NO_UNIT, PELCOR_USB_ERROR), PELCOR_REC_NOT_OPEN, or
 *          PELCOR_REC_NO_MEMORY: the queue of queue_capacity captures could not be made; no command
 *          was sent and the channel stays stopped. */
PELCOR_RECORDER_API PelcorResult PelcorRec_Start(int16_t unit_id, int8_t channel, int8_t edge, int8_t divider,
                                                 int8_t base_timer);

/* Stops the channel; it is no longer visited, whatever the result. With PELCOR_OK what the unit's
 * FIFO still held is in the queue when the call returns, to be taken as usual; a failure of that
 * drain is the status's drain_error and the result of the take that empties the queue. A channel
 * never started is still sent the command.
 * @returns PELCORIO's result of Pelcor_Counter_Stop (PELCOR_OK, PELCOR_BAD_UNIT_ID,
 *          PELCOR_BAD_PARAMETER, PELCOR_NO_UNIT, PELCOR_USB_ERROR), or PELCOR_REC_NOT_OPEN. */
PELCOR_RECORDER_API PelcorResult PelcorRec_Stop(int16_t unit_id, int8_t channel);

/* Moves up to `room` captures of the channel, oldest first, out of its queue: timers[i] receives the
 * timer value of capture i and overflow[i] 1 when it carries the overflow mark, else 0. Both arrays
 * need room for `room` entries. Never waits for the unit; room 0 takes nothing and reports as usual.
 * *taken is written with every result but PELCOR_REC_NOT_OPEN, PELCOR_BAD_UNIT_ID and
 * PELCOR_BAD_PARAMETER.
 * @returns PELCOR_OK: *taken captures were moved (0 when the queue is empty);
 *          the error that ended the channel's acquisition (a read failure: PELCOR_NO_UNIT
 *            for a unit pulled out, PELCOR_USB_ERROR), or else the drain_error after a stop, once
 *            the queue is empty after this call: the *taken captures moved are the last ones made
 *            before the failure, and the result stays until the next start;
 *          PELCOR_REC_NOT_OPEN, PELCOR_BAD_UNIT_ID, PELCOR_BAD_PARAMETER (also for room below 0 or
 *            a null pointer): nothing is moved. */
PELCOR_RECORDER_API PelcorResult PelcorRec_Take(int16_t unit_id, int8_t channel, uint32_t* timers,
                                                uint8_t* overflow, int32_t room, int32_t* taken);

/* The channel's figures (see PelcorRecStatus). No transfer.
 * @returns PELCOR_OK, PELCOR_REC_NOT_OPEN, PELCOR_BAD_UNIT_ID or PELCOR_BAD_PARAMETER (channel
 *          outside 0..2, null pointer). */
PELCOR_RECORDER_API PelcorResult PelcorRec_Status(int16_t unit_id, int8_t channel, PelcorRecStatus* status);

/* A result of PELCORIO or of this library in words, as UTF-8: in English when `japanese` is 0,
 * else in Japanese as PelcorPanel shows it ("USB communication error", "USB通信エラーです"). A code
 * that neither library gives reads "unknown result" ("不明な結果です"). Never null; the text is
 * static and stays valid. May be called at any time, also while the recorder is not open. */
PELCOR_RECORDER_API const char* PelcorRec_ResultText(int32_t code, int32_t japanese);

#ifdef __cplusplus
}
#endif

#endif /* PELCOR_RECORDER_H */
