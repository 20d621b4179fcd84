// A full-rate run: four panels bound to virtual units 0 to 3 (PELCOR_VIRTUAL_UNITS, steady clock),
// all twelve channels logging at the 100 ns base on the real event loop with the real 100 ms timers,
// until every list has stopped itself at 32767 lines. Reports the GUI thread's load, FIFO overflows,
// whether every file holds the exact intervals, and the memory at twelve full lists.
//
// Usage: load_run <expected interval text> (scripts/load_run.sh sets everything up).
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <iconv.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cp932.h"
#include "dialogs.h"
#include "interval_list_model.h"
#include "log_file.h"
#include "pelcorio.h"
#include "unit_panel.h"
#include "wdapi1021_virtual.h"

namespace pelcor {
namespace {

constexpr int kUnits = 4;
constexpr int kListLimit = 32767;
constexpr int kDeadlineSeconds = 600;

class SilentDialogs final : public Dialogs {
 public:
  void Message(const QString& text) override {
    std::fprintf(stderr, "message: %s\n", qPrintable(text));
    messages.push_back(text);
  }
  std::optional<SaveFileChoice> AskSaveFile(QWidget*) override { return choice; }
  std::vector<QString> messages;
  std::optional<SaveFileChoice> choice;
};

// Times every event the GUI thread handles at the outermost level, and the acquisition ticks apart.
class TimedApplication final : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    if (event->type() == QEvent::Timer) {
      if (const auto it = tick_timers.find(receiver); it != tick_timers.end()) {
        TickTimer& timer = it->second;
        timer.lines_before = timer.list->Count();
        const auto now = std::chrono::steady_clock::now();
        // Gaps count once the list runs (its first lines have arrived) and while it is not full.
        if (timer.lines_before > 0 && timer.lines_before < 32767 &&
            timer.last_tick.time_since_epoch().count() != 0) {
          const long long gap =
              std::chrono::duration_cast<std::chrono::nanoseconds>(now - timer.last_tick).count();
          if (gap > max_gap_ns) max_gap_ns = gap;
        }
        timer.last_tick = now;
      }
    }
    if (depth_ > 0) {
      ++depth_;
      const bool handled = QApplication::notify(receiver, event);
      --depth_;
      return handled;
    }
    ++depth_;
    const auto start = std::chrono::steady_clock::now();
    const bool handled = QApplication::notify(receiver, event);
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count();
    --depth_;
    busy_ns += ns;
    if (event->type() == QEvent::Timer) {
      if (const auto it = tick_timers.find(receiver); it != tick_timers.end()) {
        tick_ns += ns;
        ++ticks;
        if (ns > max_tick_ns) max_tick_ns = ns;
        // The list's length before this tick, in quarters of the limit.
        const auto quarter = static_cast<std::size_t>(std::min(3, it->second.lines_before / 8192));
        by_fill[quarter].ns += ns;
        ++by_fill[quarter].ticks;
      }
    }
    return handled;
  }

  struct TickTimer {
    const IntervalListModel* list = nullptr;
    int lines_before = 0;
    std::chrono::steady_clock::time_point last_tick{};
  };
  struct Bucket {
    long long ns = 0;
    long long ticks = 0;
  };
  std::map<const QObject*, TickTimer> tick_timers;
  std::array<Bucket, 4> by_fill{};
  long long busy_ns = 0;
  long long tick_ns = 0;
  long long max_tick_ns = 0;
  long long ticks = 0;
  long long max_gap_ns = 0;  // longest time between two ticks of one channel

 private:
  int depth_ = 0;
};

std::string StatusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name, 0) == 0) return line.substr(std::string(name).size());
  return "?";
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool HasFullColour(QLabel* label) {
  QLabel reference;
  SetLabelBackground(&reference, DevForm::kFifoFullColour);
  return label->autoFillBackground() && label->palette().color(label->backgroundRole()) ==
                                            reference.palette().color(reference.backgroundRole());
}

// CP932 bytes as UTF-8, for the report.
std::string Utf8(std::string bytes) {
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return bytes;
  std::string out(bytes.size() * 3 + 4, '\0');
  char* in = bytes.data();
  std::size_t in_left = bytes.size();
  char* at = out.data();
  std::size_t out_left = out.size();
  (void)iconv(cd, &in, &in_left, &at, &out_left);  // a bad byte just ends the text shown
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

// Checks one log file: the header, then 32767 lines of which every one after the first is `line`.
// Returns an empty text when it holds, else what is wrong.
std::string CheckFile(const QString& path, const std::string& line_bytes) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "cannot be read";
  const QByteArray all = file.readAll();
  const std::string_view text(all.constData(), static_cast<std::size_t>(all.size()));
  std::size_t at = 0;
  int lines = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) return "the last line lacks CR LF";
    ++lines;
    if (lines > 5 && text.substr(at, end - at) != line_bytes)
      return "line " + std::to_string(lines) + " is \"" + Utf8(std::string(text.substr(at, end - at))) + "\"";
    at = end + 2;
  }
  if (lines != 4 + kListLimit) return std::to_string(lines) + " lines";
  return {};
}

}  // namespace
}  // namespace pelcor

int main(int argc, char** argv) {
  using namespace pelcor;
  TimedApplication app(argc, argv);
  const std::string expected = argc > 1 ? argv[1] : "0時間0分0.0002500秒";
  const std::string expected_bytes = ToCp932(expected);

  SilentDialogs dialogs;
  InstallDialogs(&dialogs);
  QTemporaryDir folder;
  if (!folder.isValid()) return 2;

  Pelcor_Load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto all_present = [] {
    for (int16_t u = 0; u < kUnits; ++u)
      if (Pelcor_Chk(u) != 0) return false;
    return true;
  };
  while (!all_present() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!all_present()) {
    std::fprintf(stderr, "load_run: units 0..3 are not all present (is PELCOR_VIRTUAL_UNITS set?)\n");
    return 2;
  }

  std::array<std::unique_ptr<DevForm>, kUnits> panels;
  for (int u = 0; u < kUnits; ++u) {
    auto& panel = panels[static_cast<std::size_t>(u)];
    panel = std::make_unique<DevForm>();
    panel->SetId(static_cast<int16_t>(u));
    panel->ShowPanel();
    const QString name = QStringLiteral("unit%1").arg(u);
    dialogs.choice = SaveFileChoice{folder.filePath(name), name};
    panel->FileNameBtn_Click();
    for (std::size_t c = 0; c < kChannelCount; ++c)
      app.tick_timers[panel->MeasTimer[c]] = TimedApplication::TickTimer{panel->ListModel[c], 0};
  }
  QCoreApplication::processEvents();
  const std::string rss_before = StatusField("VmRSS:");

  QElapsedTimer wall;
  const double cpu_start = CpuSeconds();
  wall.start();
  app.busy_ns = 0;
  for (auto& panel : panels)
    for (int c = 0; c < kChannelCount; ++c) panel->CmdStart_Click(c);

  std::string rss_full, hwm_full;
  bool timed_out = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    bool all_stopped = true;
    for (auto& panel : panels)
      for (QPushButton* button : panel->CmdStart)
        all_stopped = all_stopped && button->text() == QStringLiteral("ログ開始");
    timed_out = wall.elapsed() > kDeadlineSeconds * 1000LL;
    if (!all_stopped && !timed_out) return;
    rss_full = StatusField("VmRSS:");
    hwm_full = StatusField("VmHWM:");
    QCoreApplication::quit();
  });
  watch.start(250);
  app.exec();
  const double wall_s = static_cast<double>(wall.nsecsElapsed()) / 1e9;
  const double cpu_s = CpuSeconds() - cpu_start;

  // What the run left behind.
  bool ok = !timed_out && dialogs.messages.empty();
  int overflow_labels = 0;
  uint64_t dropped = 0;
  for (const auto key : wdapi::virt::PluggedUnits())
    for (int c = 0; c < kChannelCount; ++c)
      if (const auto state = wdapi::virt::InspectChannel(key, c)) dropped += state->dropped;
  int exact_files = 0;
  for (int u = 0; u < kUnits; ++u) {
    DevForm& panel = *panels[static_cast<std::size_t>(u)];
    for (int c = 0; c < kChannelCount; ++c) {
      const auto ch = static_cast<std::size_t>(c);
      if (HasFullColour(panel.LblFifolen[ch])) ++overflow_labels;
      const IntervalListModel& list = *panel.ListModel[ch];
      bool list_ok = list.Count() == kListLimit;
      for (int row = 1; list_ok && row < list.Count(); ++row) list_ok = list.RawText(row) == expected;
      const QString path = LogFileName(panel.LogPath[ch], panel.LogSeq[ch]);
      const std::string problem = CheckFile(path, expected_bytes);
      if (problem.empty() && list_ok) {
        ++exact_files;
      } else {
        ok = false;
        std::printf("unit %d Ch%d: %s%s\n", u, c + 1, problem.c_str(), list_ok ? "" : " (list differs)");
      }
    }
  }
  ok = ok && overflow_labels == 0 && dropped == 0;

  std::printf("wall time until all 12 lists were full: %.2f s\n", wall_s);
  std::printf("acquisition ticks: %lld, %.1f ms in all, mean %.3f ms, longest %.3f ms\n", app.ticks,
              static_cast<double>(app.tick_ns) / 1e6,
              app.ticks > 0 ? static_cast<double>(app.tick_ns) / 1e6 / static_cast<double>(app.ticks) : 0.0,
              static_cast<double>(app.max_tick_ns) / 1e6);
  for (std::size_t q = 0; q < app.by_fill.size(); ++q) {
    const auto& bucket = app.by_fill[q];
    std::printf(
        "  ticks at lists of %5zu..%5zu lines: %5lld, mean %.3f ms\n", q * 8192, q * 8192 + 8191,
        bucket.ticks,
        bucket.ticks > 0 ? static_cast<double>(bucket.ns) / 1e6 / static_cast<double>(bucket.ticks) : 0.0);
  }
  std::printf("longest time between two ticks of one channel: %.1f ms (the FIFO holds 128 ms at 4000 Hz)\n",
              static_cast<double>(app.max_gap_ns) / 1e6);
  std::printf("GUI thread busy in ticks: %.2f %% of wall time\n",
              100.0 * static_cast<double>(app.tick_ns) / 1e9 / wall_s);
  std::printf("GUI thread busy in all events: %.2f %% of wall time\n",
              100.0 * static_cast<double>(app.busy_ns) / 1e9 / wall_s);
  std::printf("process CPU (all threads): %.2f s, %.2f %% of wall time\n", cpu_s, 100.0 * cpu_s / wall_s);
  std::printf("FIFO overflow: %d labels signalled, %llu captures dropped in the units\n", overflow_labels,
              static_cast<unsigned long long>(dropped));
  std::printf("files exact (4 header lines + 32767 lines, every line after the first \"%s\"): %d of 12\n",
              expected.c_str(), exact_files);
  std::printf("memory before logging: VmRSS%s\n", rss_before.c_str());
  std::printf("memory at 12 full lists: VmRSS%s, VmHWM%s\n", rss_full.c_str(), hwm_full.c_str());
  std::printf("messages shown: %zu%s\n", dialogs.messages.size(), timed_out ? " (timed out)" : "");
  // The goals: ticks under 10 % of wall time, no overflow, every line exact, under 60 MB resident.
  const double tick_share = static_cast<double>(app.tick_ns) / 1e9 / wall_s;
  const long rss_kb = std::strtol(rss_full.c_str(), nullptr, 10);
  const bool light = tick_share < 0.10;
  const bool small = rss_kb > 0 && rss_kb < 60 * 1024;
  std::printf("goals: ticks < 10 %% of wall %s; no overflow %s; every line exact %s; RSS < 60 MB %s\n",
              light ? "met" : "MISSED", overflow_labels == 0 && dropped == 0 ? "met" : "MISSED",
              exact_files == 12 ? "met" : "MISSED", small ? "met" : "MISSED");
  ok = ok && light && small;
  std::printf("result: %s\n", ok ? "PASS" : "FAIL");

  for (auto& panel : panels) panel->Unload();
  for (auto& panel : panels) panel.reset();
  InstallDialogs(nullptr);
  Pelcor_Unload();
  return ok ? 0 : 1;
}
