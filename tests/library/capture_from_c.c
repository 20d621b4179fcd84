/* The public header as a C program sees it: its limits and PelcorCapture compile as C. */
#include "pelcorio.h"

uint32_t CaptureFromC(int32_t high, int32_t low) {
  return PelcorCapture(high, low);
}

int FifoDepthFromC(void) {
  return PELCOR_FIFO_DEPTH;
}
