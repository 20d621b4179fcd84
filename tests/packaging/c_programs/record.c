/* A C program of a user of pelcor_recorder, built against the installed library alone with
 * `cc record.c $(pkg-config --cflags --libs pelcor_recorder)`: it records Ch1 of unit 0 for 200 ms
 * and checks every interval. Run with PELCOR_VIRTUAL_UNITS=0:1000/0/0 (a 1 kHz input: 10000 ticks of
 * the 100 ns base timer between captures). Exit status 0 when every check holds. */
#define _POSIX_C_SOURCE 200809L

#include <pelcor_recorder.h>
#include <stdio.h>
#include <time.h>

enum { kRoom = 4096, kTicksPerInterval = 10000 };

static int Fail(const char* what, int result) {
  fprintf(stderr, "record: %s: result %d\n", what, result);
  PelcorRec_Close();
  return 1;
}

int main(void) {
  static uint32_t timers[kRoom];
  static uint8_t overflow[kRoom];
  const struct timespec pause = {0, 200 * 1000 * 1000};
  uint16_t present = 0;
  int32_t taken = 0;
  int32_t i;
  PelcorRecStatus status;
  PelcorResult result;

  if ((result = PelcorRec_Open(0)) != PELCOR_OK) return Fail("PelcorRec_Open", result);
  if ((result = PelcorRec_Units(&present)) != PELCOR_OK) return Fail("PelcorRec_Units", result);
  if (present != 1u) return Fail("unit 0 alone is present", present);
  /* Ch1 (channel 0), rising edge, divider 1/1, base timer 100 ns. */
  if ((result = PelcorRec_Start(0, 0, 0, 0, 0)) != PELCOR_OK) return Fail("PelcorRec_Start", result);
  nanosleep(&pause, NULL);
  if ((result = PelcorRec_Stop(0, 0)) != PELCOR_OK) return Fail("PelcorRec_Stop", result);
  if ((result = PelcorRec_Take(0, 0, timers, overflow, kRoom, &taken)) != PELCOR_OK) {
    return Fail("PelcorRec_Take", result);
  }
  if ((result = PelcorRec_Status(0, 0, &status)) != PELCOR_OK) return Fail("PelcorRec_Status", result);
  if (taken < 50 || status.captures != (uint64_t)taken || status.queued != 0) {
    fprintf(stderr, "record: %d captures taken, %llu made, %llu still queued\n", (int)taken,
            (unsigned long long)status.captures, (unsigned long long)status.queued);
    return Fail("the captures of 200 ms", 0);
  }
  for (i = 0; i < taken; ++i) {
    if (overflow[i] != 0) return Fail("no overflow mark", i);
    if (i > 0 && (uint32_t)(timers[i] - timers[i - 1]) != kTicksPerInterval) {
      fprintf(stderr, "record: capture %d: %lu ticks after the one before\n", (int)i,
              (unsigned long)(timers[i] - timers[i - 1]));
      return Fail("every interval 10000 ticks", 0);
    }
  }
  PelcorRec_Close();
  printf("recorded %d captures, %d intervals of %d ticks\n", (int)taken, (int)taken - 1, kTicksPerInterval);
  return 0;
}
