// A Windows program's view of PELCORIO.dll: loaded by name with LoadLibrary, its seven functions
// found by GetProcAddress, and the virtual units named in PELCOR_VIRTUAL_UNITS (set by CTest for
// this program) found and read through it. The DLLs are the shipped ones, with nothing linked in.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "environment.h"
#include "wait_for.h"

namespace {

using pelcor::testing::WaitFor;
using Load = void (*)();
using Unload = void (*)();
using Chk = int16_t (*)(int16_t);
using CounterStart = int16_t (*)(int16_t, int8_t, int8_t, int8_t, int8_t);
using CounterStop = int16_t (*)(int16_t, int8_t);
using FifoCnt = int16_t (*)(int16_t, int8_t, int16_t*);
using FifoRead = int16_t (*)(int16_t, int8_t, int16_t*, int32_t*, int32_t*);

constexpr int16_t kOk = 0;
constexpr int16_t kNoUnit = 6;
constexpr int8_t kRising = 0;
constexpr int8_t kDivideBy1 = 0;
constexpr int8_t kBase100ns = 0;

template <typename Fn>
Fn Find(HMODULE library, const char* name) {
  // GetProcAddress gives a generic function pointer; the library's header fixes the real type.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

class LoadByName : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("PELCOR_VIRTUAL_UNITS"), nullptr) << "CTest sets the units of this test";
    library_ = LoadLibraryW(L"PELCORIO.dll");
    ASSERT_NE(library_, nullptr) << "LoadLibrary error " << GetLastError();
  }
  void TearDown() override {
    if (library_ != nullptr) {
      EXPECT_NE(FreeLibrary(library_), 0);
    }
  }
  HMODULE library_ = nullptr;
};

// 100 Hz on Ch1 and 20 kHz on Ch3 of unit 0 (PELCOR_VIRTUAL_UNITS "0:100/10/20000,2"): at the
// 100 ns base every capture of Ch1 is a whole multiple of 100000 and every capture of Ch3 of 500,
// and consecutive captures lie exactly one input period apart.
TEST_F(LoadByName, FindsTheUnitsAndReadsExactCaptures) {
  const auto load = Find<Load>(library_, "Pelcor_Load");
  const auto unload = Find<Unload>(library_, "Pelcor_Unload");
  const auto chk = Find<Chk>(library_, "Pelcor_Chk");
  const auto start = Find<CounterStart>(library_, "Pelcor_Counter_Start");
  const auto stop = Find<CounterStop>(library_, "Pelcor_Counter_Stop");
  const auto count = Find<FifoCnt>(library_, "Pelcor_Fifo_Cnt");
  const auto read = Find<FifoRead>(library_, "Pelcor_Fifo_Read");
  ASSERT_TRUE(load && unload && chk && start && stop && count && read);

  load();
  ASSERT_TRUE(WaitFor([&] { return chk(0) == kOk && chk(2) == kOk; }));
  EXPECT_EQ(chk(1), kNoUnit);
  EXPECT_EQ(chk(3), kNoUnit);

  struct Channel {
    int8_t index;
    uint32_t period_ticks;  // input period in 100 ns ticks
  };
  for (const Channel channel : {Channel{0, 100000}, Channel{2, 500}}) {
    SCOPED_TRACE("channel " + std::to_string(channel.index));
    ASSERT_EQ(start(0, channel.index, kRising, kDivideBy1, kBase100ns), kOk);
    int16_t waiting = 0;
    ASSERT_TRUE(WaitFor([&] { return count(0, channel.index, &waiting) == kOk && waiting >= 3; }));
    ASSERT_EQ(stop(0, channel.index), kOk);
    ASSERT_EQ(count(0, channel.index, &waiting), kOk);

    int16_t n = waiting;
    std::vector<int32_t> high(static_cast<size_t>(n)), low(static_cast<size_t>(n));
    ASSERT_EQ(read(0, channel.index, &n, high.data(), low.data()), kOk);
    ASSERT_EQ(n, waiting);
    std::vector<uint32_t> captures;
    for (int16_t i = 0; i < n; ++i) {
      ASSERT_GE(high[static_cast<size_t>(i)], 0);
      ASSERT_LE(high[static_cast<size_t>(i)], 0xFFFF);
      captures.push_back(static_cast<uint32_t>(low[static_cast<size_t>(i)]) +
                         static_cast<uint32_t>(high[static_cast<size_t>(i)]) * 65536u);
    }
    for (size_t i = 0; i < captures.size(); ++i) {
      EXPECT_EQ(captures[i] % channel.period_ticks, 0u) << "capture " << i << ": " << captures[i];
      if (i > 0) {
        EXPECT_EQ(captures[i] - captures[i - 1], channel.period_ticks) << "capture " << i;
      }
    }
  }
  unload();
  EXPECT_EQ(chk(0), 2) << "no driver connection after Pelcor_Unload";
}

// The library as a program that loads it at run time sees it: LoadLibrary, the seven functions.
struct Loaded {
  Loaded() : library(LoadLibraryW(L"PELCORIO.dll")) {
    if (library == nullptr) return;
    load = Find<Load>(library, "Pelcor_Load");
    unload = Find<Unload>(library, "Pelcor_Unload");
    chk = Find<Chk>(library, "Pelcor_Chk");
  }
  bool ok() const { return library != nullptr && load && unload && chk; }
  HMODULE library;
  Load load = nullptr;
  Unload unload = nullptr;
  Chk chk = nullptr;
};

// Loaded and unloaded again and again, the library leaves nothing of the kit behind: both DLLs go,
// and so does the window class of the kit's USB watch, which Windows never unregisters for a DLL
// (a class left behind points into code that has been unloaded). No virtual units: the WinUSB
// backend starts, and finds no unit under wine.
TEST(LoadAndUnload, AHundredTimesLeavesNothingOfTheKitBehind) {
  const std::string units = std::getenv("PELCOR_VIRTUAL_UNITS");
  ASSERT_EQ(pelcor::testing::UnsetEnv("PELCOR_VIRTUAL_UNITS"), 0);
  for (int cycle = 0; cycle < 100; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    Loaded pelcorio;
    ASSERT_TRUE(pelcorio.ok()) << "LoadLibrary error " << GetLastError();
    const HMODULE kit = GetModuleHandleW(L"wdapi1021.dll");
    ASSERT_NE(kit, nullptr);
    pelcorio.load();
    EXPECT_EQ(pelcorio.chk(0), kNoUnit) << "the USB backend did not start";
    pelcorio.unload();
    ASSERT_NE(FreeLibrary(pelcorio.library), 0);
    EXPECT_EQ(GetModuleHandleW(L"PELCORIO.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"wdapi1021.dll"), nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    ASSERT_FALSE(GetClassInfoExW(kit, L"wdapi1021.winusb.watch", &window_class)) << "class left registered";
  }
  ASSERT_EQ(pelcor::testing::SetEnv("PELCOR_VIRTUAL_UNITS", units.c_str()), 0);
}

// A program frees the library with its connection open: the library stays loaded, with the kit's
// threads filing units through it, until Pelcor_Unload ends the connection.
TEST(LoadAndUnload, FreedWithItsConnectionOpenItStaysLoadedUntilUnloaded) {
  {
    Loaded first;
    ASSERT_TRUE(first.ok()) << "LoadLibrary error " << GetLastError();
    first.load();
    ASSERT_TRUE(WaitFor([&] { return first.chk(0) == kOk; }));
    ASSERT_NE(FreeLibrary(first.library), 0);
  }
  ASSERT_NE(GetModuleHandleW(L"PELCORIO.dll"), nullptr) << "unloaded under the kit's threads";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the kit's threads keep running in it

  Loaded again;
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.chk(0), kOk) << "the connection of the first load is still open";
  again.unload();
  ASSERT_NE(FreeLibrary(again.library), 0);
  EXPECT_EQ(GetModuleHandleW(L"PELCORIO.dll"), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"wdapi1021.dll"), nullptr);
}

}  // namespace
