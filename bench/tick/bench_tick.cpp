// The cost of one acquisition tick on the GUI thread, over the real PELCORIO and a virtual unit on the
// manual clock:
//   LogTickFullFifo/<lines>   a log-mode tick that takes a full FIFO of 512 captures (count, three
//                             reads, 512 formats, list lines and file lines, one flush) into a list
//                             that already holds <lines> lines
//   MonitorTickFullFifo       a monitor-mode tick at a count of 512: 513 command and reply pairs;
//                             run with PELCOR_VIRTUAL_LATENCY_US=250 to see what a real bus costs
//   EmptyTick                 a log-mode tick that finds the FIFO empty
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "dialogs.h"
#include "interval_list_model.h"
#include "log_file.h"
#include "pelcorio.h"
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
  SilentDialogs dialogs;
  QTemporaryDir folder;
  std::unique_ptr<DevForm> panel;
  int log_ticks = 0;
};
Rig* rig = nullptr;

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
  DevForm& panel = *rig->panel;
  RestartLog(0);
  panel.LblFifolen[0]->clear();
  for (auto _ : state) panel.MeasTimer_Timer(0);
  if (panel.LblFifolen[0]->text() != QStringLiteral("0%") || panel.ListModel[0]->Count() != 0)
    state.SkipWithError("the tick did not find an empty FIFO");
}
BENCHMARK(EmptyTick)->Unit(benchmark::kMicrosecond);

void MonitorTickFullFifo(benchmark::State& state) {
  DevForm& panel = *rig->panel;
  if (!Monitoring(1)) panel.MonStart_Click(1);
  const Fixed4 before = panel.PrevCapture[1];
  for (auto _ : state) {
    state.PauseTiming();
    wdapi::virt::AdvanceClock(kFifoDepth * kPeriodNs);
    state.ResumeTiming();
    panel.MeasTimer_Timer(1);
  }
  if (panel.PrevCapture[1] == before) state.SkipWithError("the monitor tick took nothing");
  const char* latency = std::getenv("PELCOR_VIRTUAL_LATENCY_US");
  state.counters["latency_us"] = latency != nullptr ? std::atof(latency) : 0.0;
  state.SetItemsProcessed(state.iterations() * kFifoDepth);
}
BENCHMARK(MonitorTickFullFifo)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

bool WaitForUnit() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Pelcor_Chk(0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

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
  (void)wdapi::virt::PlugUnit(unit);
  Pelcor_Load();
  if (!WaitForUnit()) {
    std::fprintf(stderr, "bench_tick: the virtual unit was not filed\n");
    return 1;
  }

  Rig the_rig;
  rig = &the_rig;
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
  Pelcor_Unload();
  return the_rig.dialogs.messages.empty() ? 0 : 1;
}
