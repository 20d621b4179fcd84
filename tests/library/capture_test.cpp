// A capture's 32-bit timer value from the halves that Pelcor_Fifo_Read delivers, in C and in C++.
#include <gtest/gtest.h>

#include <cstdint>

#include "pelcorio.h"

extern "C" uint32_t CaptureFromC(int32_t high, int32_t low);
extern "C" int FifoDepthFromC(void);

namespace pelcorio_test {
namespace {

TEST(PelcorCapture, HighTimes65536PlusLowOverTheWholeRange) {
  struct Case {
    int32_t high, low;
    uint32_t capture;
  };
  for (const Case& c :
       {Case{0, 0, 0u}, Case{0, 65535, 65535u}, Case{1, 0, 65536u}, Case{1, 1, 65537u},
        Case{0x1234, 0x5678, 0x12345678u}, Case{32768, 0, 0x80000000u}, Case{65535, 65535, 0xFFFFFFFFu}}) {
    EXPECT_EQ(PelcorCapture(c.high, c.low), c.capture) << c.high << " " << c.low;
    EXPECT_EQ(CaptureFromC(c.high, c.low), c.capture) << c.high << " " << c.low;
  }
  EXPECT_EQ(FifoDepthFromC(), PELCOR_FIFO_DEPTH);
}

}  // namespace
}  // namespace pelcorio_test
