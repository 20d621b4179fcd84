// Shared fixture of the `pelcor` tests: the real library and kit, virtual units on a manual clock
// that the run itself moves forward, a scratch folder, and the command's output as strings.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "log_text.h"
#include "pelcor_app.h"
#include "virtual_bus.h"
#include "wait_for.h"
#include "wdapi1021_virtual.h"

namespace pelcor_cli_test {

namespace virt = wdapi::virt;

// The run's pauses move the virtual units' manual clock: a 6 s run takes as long as its reads (the
// engine visits the units when the run asks, after each pause). A pause that reaches
// `interrupt_at_ns` raises `interrupted`, as a signal would during a sleep.
class VirtualRunClock final : public pelcor::EngineClock {
 public:
  uint64_t NowNs() override { return virt::ClockNow(); }
  void WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, uint64_t deadline_ns) override {
    virt::SetClock(deadline_ns);
    if (deadline_ns >= interrupt_at_ns && !interrupted.exchange(true)) interrupted_at_ns = deadline_ns;
    if (deadline_ns >= pull_at_ns && pull_unit != 0) virt::UnplugUnit(pull_unit.exchange(0));
  }
  // A pause that reaches `pull_at_ns` pulls the unit `pull_unit` out.
  uint64_t pull_at_ns = UINT64_MAX;
  std::atomic<virt::UnitKey> pull_unit{0};
  uint64_t interrupt_at_ns = UINT64_MAX;
  uint64_t interrupted_at_ns = 0;  // the clock when the interrupt came
  std::atomic<bool> interrupted{false};
  std::atomic<bool> hard_stop{false};  // a second interrupt
};

// One csv data line, as the log's csv format writes it.
inline std::string CsvRow(uint64_t index, uint64_t timer, uint64_t ticks, const std::string& interval,
                          const std::string& time) {
  return std::to_string(index) + "," + std::to_string(timer) + "," + std::to_string(ticks) + "," + interval +
         "," + time + ",0";
}

// "12.3000000": a count of 100 ns ticks as seconds.
inline std::string Seconds(uint64_t ticks) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%07llu", static_cast<unsigned long long>(ticks / 10000000),
                static_cast<unsigned long long>(ticks % 10000000));
  return text;
}

using pelcor::testing::CrLfLines;
using pelcor::testing::CsvHeader;
using pelcor::testing::ReadFileBytes;
using pelcor::testing::WaitFor;

class CliTest : public ::testing::Test {
 protected:
  pelcor::testing::VirtualBus bus_{pelcor::testing::VirtualBus::kManualClock};

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pelcor_cli_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static virt::UnitKey Plug(int unit_id, std::array<double, 3> hz) {
    return virt::PlugUnit(pelcor::testing::VirtualUnit(unit_id, hz));
  }

  // Runs `pelcor` with these arguments; out_ and err_ receive what it printed.
  bool terminal_ = false;  // standard error is a terminal: the status line and its notes

  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "pelcor");
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    std::ostringstream out, err;
    pelcor::cli::AppEnvironment environment;
    environment.out = &out;
    environment.err = &err;
    environment.clock = &clock_;
    environment.interrupted = &clock_.interrupted;
    environment.hard_stop = &clock_.hard_stop;
    environment.manual_rounds = true;
    environment.poll_period_ns = 10'000'000;
    environment.stop_signal = &stop_signal_;
    environment.err_is_terminal = terminal_;
    environment.local_time = [] {
      std::tm t{};  // 5 March 2024, 14:07:09
      t.tm_year = 124;
      t.tm_mon = 2;
      t.tm_mday = 5;
      t.tm_hour = 14;
      t.tm_min = 7;
      t.tm_sec = 9;
      return t;
    };
    const int code = pelcor::cli::RunPelcor(static_cast<int>(argv.size()), argv.data(), environment);
    out_ = out.str();
    err_ = err.str();
    return code;
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  VirtualRunClock clock_;
  std::atomic<int> stop_signal_{
      0};  // which signal set clock_.interrupted, as the program's handler records it
  std::string out_, err_;
};

}  // namespace pelcor_cli_test
