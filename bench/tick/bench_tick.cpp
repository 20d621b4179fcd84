// The cost of one acquisition tick on the GUI thread, over the real PELCORIO and a virtual unit on the
// manual clock. The engine's visit of the unit (its USB calls, on the engine's thread) happens
// before each timed tick and is not counted: the tick itself makes no USB call.
//   LogTick/<captures>/<lines>  a log-mode tick that takes <captures> captures (512: a full FIFO;
//                               4000: 100 ms of a 40 kHz input) into a list that already holds
//                               <lines> lines: formats, list lines and file lines, one flush
//   EmptyTick                   a log-mode tick that finds nothing gathered
//   MonitorTick/<captures>      a monitor-mode tick that takes <captures> captures and shows the last
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "acquisition.h"
#include "dialogs.h"
#include "interval_list_model.h"
#include "log_file.h"
#include "pelcor/interval_format.h"
#include "pelcorio_binding.h"
#include "recording_dialogs.h"
#include "unit_panel.h"
#include "virtual_bus.h"
#include "wdapi1021_virtual.h"

namespace pelcor {
namespace {

constexpr double kInputHz = 100000.0;  // one capture every 10 us
constexpr uint64_t kPeriodNs = 10'000;
constexpr int kRunsBeforeNewFile = 256;  // keeps the log file from growing without bound

struct Rig {
  wdapi::virt::UnitKey unit = 0;
  pelcor::testing::RecordingDialogs dialogs;
  QTemporaryDir folder;
  std::unique_ptr<DevForm> panel;
  int log_ticks = 0;
};
Rig* rig = nullptr;

bool WaitForUnit() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pelcor::Pelcor_Chk(0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// `captures` more inputs on the manual clock, with the engine's visits of the unit that keep its
// FIFO from filling (one per 400 captures, as its own pace would), untimed.
void Gather(benchmark::State& state, int64_t captures) {
  state.PauseTiming();
  for (int64_t left = captures; left > 0; left -= 400) {
    wdapi::virt::AdvanceClock(static_cast<uint64_t>(left < 400 ? left : 400) * kPeriodNs);
    Acquisition().RoundNow(0);
  }
  state.ResumeTiming();
}

bool Logging(int c) {
  return rig->panel->CmdStart[static_cast<std::size_t>(c)]->text() != QStringLiteral("ログ開始");
}
bool Monitoring(int c) {
  return rig->panel->MonStart[static_cast<std::size_t>(c)]->text() != QStringLiteral("モニタ開始");
}

// A new log run on channel c, after removing the file of the previous one.
void RestartLog(int c) {
  DevForm& panel = *rig->panel;
  const auto ch = static_cast<std::size_t>(c);
  if (Logging(c)) {
    panel.CmdStart_Click(c);
    QFile::remove(LogFileName(panel.LogPath[ch], panel.LogSeq[ch]));
  }
  panel.CmdStart_Click(c);
  rig->log_ticks = 0;
}

// Brings the list to `lines` lines of the text a tick would add.
void FillList(IntervalListModel& list, int lines) {
  if (list.Count() == lines) return;
  list.Clear();
  for (int i = 0; i < lines; ++i) list.Append("0時間0分0.0000100秒");
  list.Publish();
}

void LogTick(benchmark::State& state) {
  const int64_t captures = state.range(0);
  const int fill = static_cast<int>(state.range(1));
  DevForm& panel = *rig->panel;
  RestartLog(0);
  IntervalListModel& list = *panel.ListModel[0];
  for (auto _ : state) {
    state.PauseTiming();
    if (rig->log_ticks >= kRunsBeforeNewFile) RestartLog(0);
    FillList(list, fill);
    QCoreApplication::processEvents();  // the view catches up, as it does between two ticks
    state.ResumeTiming();
    Gather(state, captures);

    panel.MeasTimer_Timer(0);

    state.PauseTiming();
    ++rig->log_ticks;
    if (list.Count() != fill + captures || !Logging(0)) {
      state.SkipWithError("the tick did not list every capture");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * captures);
}
BENCHMARK(LogTick)->Args({512, 0})->Args({512, 32000})->Args({4000, 0})->Unit(benchmark::kMicrosecond);

void EmptyTick(benchmark::State& state) {
  DevForm& panel = *rig->panel;
  RestartLog(0);
  panel.LblFifolen[0]->clear();
  Acquisition().RoundNow(0);  // the engine has visited and found the FIFO empty
  for (auto _ : state) panel.MeasTimer_Timer(0);
  if (panel.LblFifolen[0]->text() != QStringLiteral("0%") || panel.ListModel[0]->Count() != 0)
    state.SkipWithError("the tick did not find an empty channel");
}
BENCHMARK(EmptyTick)->Unit(benchmark::kMicrosecond);

void MonitorTick(benchmark::State& state) {
  DevForm& panel = *rig->panel;
  if (!Monitoring(1)) panel.MonStart_Click(1);
  const Fixed4 before = panel.PrevCapture[1];
  for (auto _ : state) {
    Gather(state, state.range(0));
    panel.MeasTimer_Timer(1);
  }
  if (panel.PrevCapture[1] == before) state.SkipWithError("the monitor tick took nothing");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(MonitorTick)->Arg(512)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pelcor

int main(int argc, char** argv) {
  using namespace pelcor;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);

  const pelcor::testing::VirtualBus bus(pelcor::testing::VirtualBus::kManualClock);
  Rig the_rig;
  rig = &the_rig;
  the_rig.unit = wdapi::virt::PlugUnit(pelcor::testing::VirtualUnit(0, {kInputHz, kInputHz, 0.0}));
  EngineOptions options;
  options.manual_rounds = true;  // the benchmark steps the engine: no visit falls into a timed tick
  SetAcquisitionOptions(options);
  pelcor::Pelcor_Load();
  if (!WaitForUnit()) {
    std::fprintf(stderr, "bench_tick: the virtual unit was not filed\n");
    return 1;
  }

  InstallDialogs(&the_rig.dialogs);
  the_rig.panel = std::make_unique<DevForm>();
  the_rig.panel->SetId(0);
  the_rig.panel->ShowPanel();
  the_rig.dialogs.save_choice =
      SaveFileChoice{the_rig.folder.filePath(QStringLiteral("bench")), QStringLiteral("bench")};
  the_rig.panel->FileNameBtn_Click();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (const QString& message : the_rig.dialogs.messages)
    std::fprintf(stderr, "message: %s\n", qPrintable(message));
  the_rig.panel->Unload();
  the_rig.panel.reset();
  InstallDialogs(nullptr);
  EndAcquisition();
  pelcor::Pelcor_Unload();
  return the_rig.dialogs.messages.empty() ? 0 : 1;
}
