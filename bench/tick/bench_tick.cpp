// The cost of one acquisition tick on the GUI thread, over the real PELCORIO and a virtual unit on the
// manual clock:
//   LogTickFullFifo/<lines>   a log-mode tick that takes a full FIFO of 512 captures (count, three
//                             reads, 512 formats, list lines and file lines, one flush) into a list
//                             that already holds <lines> lines
//   EmptyTick                 a log-mode tick that finds the FIFO empty
//   MonitorTickFullFifo/<us>  a monitor-mode tick at a count of 512 (one count, one read of three
//                             passes: 4 command and reply pairs) with <us> of delay per transfer
//   MonitorTickPerEntryFormer/<us>
//                             the former monitor tick, for comparison: one read of a single entry per
//                             library call, so 1 + 512 command and reply pairs for a full FIFO
// Each monitor benchmark reports pairs_per_tick, counted on the virtual unit's wire. The log and empty
// ticks run at the delay PELCOR_VIRTUAL_LATENCY_US gives (none when unset).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QByteArray>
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

#include "dialogs.h"
#include "interval_list_model.h"
#include "log_file.h"
#include "pelcor/interval_format.h"
#include "pelcorio_binding.h"
#include "unit_panel.h"
#include "wdapi1021_virtual.h"

namespace pelcor {
namespace {

constexpr double kInputHz = 100000.0;  // one capture every 10 us
constexpr uint64_t kPeriodNs = 10'000;
constexpr int kFifoDepth = 512;
constexpr int kRunsBeforeNewFile = 256;  // keeps the log file from growing without bound

class SilentDialogs final : public Dialogs {
 public:
  void Message(const QString& text) override { messages.push_back(text); }
  std::optional<SaveFileChoice> AskSaveFile(QWidget*) override { return choice; }
  std::vector<QString> messages;
  std::optional<SaveFileChoice> choice;
};

struct Rig {
  wdapi::virt::UnitKey unit = 0;
  QByteArray latency_at_start;  // PELCOR_VIRTUAL_LATENCY_US as the process found it
  QByteArray latency;           // what the open driver connection was given
  SilentDialogs dialogs;
  QTemporaryDir folder;
  std::unique_ptr<DevForm> panel;
  int log_ticks = 0;
};
Rig* rig = nullptr;

bool WaitForUnit() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Pelcor_Chk(0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The kit takes PELCOR_VIRTUAL_LATENCY_US when a driver connection opens, so another delay needs a
// new connection. The virtual unit stays on the bus meanwhile, its channels running.
bool UseLatency(const QByteArray& microseconds) {
  if (microseconds == rig->latency) return true;
  Pelcor_Unload();
  if (microseconds.isEmpty())
    qunsetenv("PELCOR_VIRTUAL_LATENCY_US");
  else
    qputenv("PELCOR_VIRTUAL_LATENCY_US", microseconds);
  Pelcor_Load();
  rig->latency = microseconds;
  return WaitForUnit();
}

// Command and reply pairs on the wire since the last call (a pair starts with the command's write).
int64_t TakeCommandCount() {
  int64_t commands = 0;
  for (const auto& record : wdapi::virt::TakeWireRecords(rig->unit))
    if (!record.read) ++commands;
  return commands;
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

void LogTickFullFifo(benchmark::State& state) {
  if (!UseLatency(rig->latency_at_start)) {
    state.SkipWithError("the virtual unit was not filed again");
    return;
  }
  const int fill = static_cast<int>(state.range(0));
  DevForm& panel = *rig->panel;
  RestartLog(0);
  IntervalListModel& list = *panel.ListModel[0];
  for (auto _ : state) {
    state.PauseTiming();
    if (rig->log_ticks >= kRunsBeforeNewFile) RestartLog(0);
    FillList(list, fill);
    wdapi::virt::AdvanceClock(kFifoDepth * kPeriodNs);
    QCoreApplication::processEvents();  // the view catches up, as it does between two ticks
    state.ResumeTiming();

    panel.MeasTimer_Timer(0);

    state.PauseTiming();
    ++rig->log_ticks;
    if (list.Count() != fill + kFifoDepth || !Logging(0)) {
      state.SkipWithError("the tick did not list a full FIFO");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFifoDepth);
}
BENCHMARK(LogTickFullFifo)->Arg(0)->Arg(32000)->Unit(benchmark::kMicrosecond);

void EmptyTick(benchmark::State& state) {
  if (!UseLatency(rig->latency_at_start)) {
    state.SkipWithError("the virtual unit was not filed again");
    return;
  }
  DevForm& panel = *rig->panel;
  RestartLog(0);
  panel.LblFifolen[0]->clear();
  for (auto _ : state) panel.MeasTimer_Timer(0);
  if (panel.LblFifolen[0]->text() != QStringLiteral("0%") || panel.ListModel[0]->Count() != 0)
    state.SkipWithError("the tick did not find an empty FIFO");
}
BENCHMARK(EmptyTick)->Unit(benchmark::kMicrosecond);

// Runs `tick` once per iteration on a monitoring Ch2 whose FIFO has just filled, at state.range(0)
// microseconds per transfer, and counts the command and reply pairs each tick makes; more than
// max_pairs in a tick (0: no bound) fails the benchmark.
template <typename Tick>
void MonitorFullFifo(benchmark::State& state, int64_t max_pairs, Tick tick) {
  if (!UseLatency(QByteArray::number(state.range(0)))) {
    state.SkipWithError("the virtual unit was not filed again");
    return;
  }
  DevForm& panel = *rig->panel;
  if (!Monitoring(1)) panel.MonStart_Click(1);
  const Fixed4 before = panel.PrevCapture[1];
  (void)wdapi::virt::SetWireRecording(rig->unit, true);
  (void)TakeCommandCount();  // what came before this benchmark
  int64_t pairs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    wdapi::virt::AdvanceClock(kFifoDepth * kPeriodNs);
    state.ResumeTiming();
    tick(panel);
    state.PauseTiming();
    const int64_t tick_pairs = TakeCommandCount();
    pairs += tick_pairs;
    state.ResumeTiming();
    if (max_pairs > 0 && tick_pairs > max_pairs) {
      state.SkipWithError("a monitor tick made more command and reply pairs than allowed");
      break;
    }
  }
  (void)wdapi::virt::SetWireRecording(rig->unit, false);
  if (panel.PrevCapture[1] == before) state.SkipWithError("the monitor tick took nothing");
  state.counters["latency_us"] = static_cast<double>(state.range(0));
  state.counters["pairs_per_tick"] =
      state.iterations() > 0 ? static_cast<double>(pairs) / static_cast<double>(state.iterations()) : 0.0;
  state.SetItemsProcessed(state.iterations() * kFifoDepth);
}

void MonitorTickFullFifo(benchmark::State& state) {
  MonitorFullFifo(state, 4, [](DevForm& panel) { panel.MeasTimer_Timer(1); });
}
BENCHMARK(MonitorTickFullFifo)
    ->ArgName("latency_us")
    ->Arg(0)
    ->Arg(250)
    ->Arg(1000)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The former monitor step, kept only as the figure to compare with: after the count, one
// Pelcor_Fifo_Read of a single entry per announced entry, each capture formatted, the label set once.
void FormerPerEntryTick(DevForm& panel) {
  constexpr int8_t kChannel = 1;
  int16_t count = 0;
  if (Pelcor_Fifo_Cnt(panel.UnitId, kChannel, &count) != 0) return;
  char text[kMaxIntervalText];
  std::size_t shown = 0;
  for (int16_t n = 0; n < count; ++n) {
    int16_t one = 1;
    int32_t high = 0;
    int32_t low = 0;
    const int16_t result = Pelcor_Fifo_Read(panel.UnitId, kChannel, &one, &high, &low);
    if (result != 0 || one == 0) break;
    const Fixed4 capture = Fixed4::FromInt(low) + Fixed4::FromInt(high) * 65536;
    shown = FormatInterval(capture, panel.PrevCapture[1], panel.BaseTimer[1]->currentIndex(), kModeHms, ".",
                           text);
    panel.PrevCapture[1] = capture;
  }
  if (shown > 0) panel.LblCount[1]->setText(QString::fromUtf8(text, static_cast<qsizetype>(shown)));
}

void MonitorTickPerEntryFormer(benchmark::State& state) {
  MonitorFullFifo(state, 0, FormerPerEntryTick);
}
BENCHMARK(MonitorTickPerEntryFormer)
    ->ArgName("latency_us")
    ->Arg(0)
    ->Arg(250)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelcor

int main(int argc, char** argv) {
  using namespace pelcor;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);

  wdapi::virt::UseVirtualBackend(true);
  wdapi::virt::UseManualClock(true);
  wdapi::virt::UnitConfig unit;
  unit.unit_id = 0;
  unit.input_hz = {kInputHz, kInputHz, 0.0};
  Rig the_rig;
  rig = &the_rig;
  the_rig.unit = wdapi::virt::PlugUnit(unit);
  the_rig.latency_at_start = qgetenv("PELCOR_VIRTUAL_LATENCY_US");
  the_rig.latency = the_rig.latency_at_start;
  pelcor::Pelcor_Load();
  if (!WaitForUnit()) {
    std::fprintf(stderr, "bench_tick: the virtual unit was not filed\n");
    return 1;
  }

  InstallDialogs(&the_rig.dialogs);
  the_rig.panel = std::make_unique<DevForm>();
  the_rig.panel->SetId(0);
  the_rig.panel->ShowPanel();
  the_rig.dialogs.choice =
      SaveFileChoice{the_rig.folder.filePath(QStringLiteral("bench")), QStringLiteral("bench")};
  the_rig.panel->FileNameBtn_Click();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (const QString& message : the_rig.dialogs.messages)
    std::fprintf(stderr, "message: %s\n", qPrintable(message));
  the_rig.panel->Unload();
  the_rig.panel.reset();
  InstallDialogs(nullptr);
  pelcor::Pelcor_Unload();
  return the_rig.dialogs.messages.empty() ? 0 : 1;
}
