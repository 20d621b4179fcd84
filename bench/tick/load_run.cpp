// A load run on the real event loop with the real 100 ms timers: virtual units 0 to 3 on the steady
// clock feed N channels (Ch1 to Ch3 of unit 0, then of unit 1, ...) at one input rate, and every one
// of them logs or monitors at the 100 ns base. The channels start one after another, spread over
// 100 ms. A log run lasts until every list has stopped itself at
// 32767 lines; a monitor run lasts a fixed time. Every transfer takes the delay that
// PELCOR_VIRTUAL_LATENCY_US gives the kit (none when unset).
//
// Reports the GUI thread's load, its longest single event, how long an event posted from outside
// (as a click comes from the window system) waited at most, the longest time between two ticks of one
// channel and how much of it the GUI thread spent in events, FIFO overflows and the captures the
// units dropped, whether every file line (log) or every value shown (monitor) is exact, and the
// memory. The last line, "summary ...", holds the key figures as key=value for scripts/load_run.sh.
//
// Usage: load_run [--mode log|monitor] [--channels 1..12] [--rate HZ] [--seconds S] [--stats-windows]
//   defaults: log, 12 channels, 4000 Hz, 8 s (monitor runs only). The rate must divide 10^7, so that
//   every interval is a whole number of 100 ns ticks, and be at least 100 Hz, so that every tick
//   takes several captures. --stats-windows opens every running channel's statistics window before
//   the start, so that the run includes drawing their figures and plots at every tick.
// Exits 0 when the run completed and every wrong line or value is explained by captures the units
// dropped; 1 otherwise; 2 on bad arguments or a missing unit.
#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMetaEnum>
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
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acquisition.h"
#include "dialogs.h"
#include "interval_list_model.h"
#include "log_file.h"
#include "pelcor/cp932.h"
#include "pelcorio_binding.h"
#include "recording_dialogs.h"
#include "statistics_window.h"
#include "unit_panel.h"
#include "virtual_bus.h"
#include "wdapi1021_virtual.h"

namespace pelcor {
namespace {

constexpr int kMaxUnits = 4;
constexpr int kMaxChannels = kMaxUnits * static_cast<int>(kChannelCount);
constexpr int kListLimit = 32767;
constexpr long long kTicksPerSecond = 10'000'000;  // the 100 ns base
constexpr int kFifoDepth = 512;
constexpr int kTickPeriodMs = 100;
constexpr auto kProbePeriod = std::chrono::milliseconds(5);

enum class Mode { kLog, kMonitor };

struct Options {
  Mode mode = Mode::kLog;
  int channels = kMaxChannels;
  long long rate_hz = 4000;
  double monitor_seconds = 8.0;
  bool stats_windows = false;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--stats-windows") {
      options.stats_windows = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    char* end = nullptr;
    if (name == "--mode" && (value == "log" || value == "monitor")) {
      options.mode = value == "log" ? Mode::kLog : Mode::kMonitor;
    } else if (name == "--channels") {
      options.channels = static_cast<int>(std::strtol(value.c_str(), &end, 10));
      if (*end != '\0' || options.channels < 1 || options.channels > kMaxChannels) return std::nullopt;
    } else if (name == "--rate") {
      options.rate_hz = std::strtoll(value.c_str(), &end, 10);
      if (*end != '\0' || options.rate_hz < 100 || options.rate_hz > kTicksPerSecond ||
          kTicksPerSecond % options.rate_hz != 0)
        return std::nullopt;
    } else if (name == "--seconds") {
      options.monitor_seconds = std::strtod(value.c_str(), &end);
      if (*end != '\0' || !(options.monitor_seconds > 0.0 && options.monitor_seconds <= 600.0))
        return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// The text every interval after the first shows at the 100 ns base in hours/minutes/seconds.
std::string ExpectedText(long long rate_hz) {
  const long long ticks = kTicksPerSecond / rate_hz;
  char text[64];
  std::snprintf(text, sizeof text, "0時間0分%lld.%07lld秒", ticks / kTicksPerSecond, ticks % kTicksPerSecond);
  return text;
}

long long NsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// Times every event the GUI thread handles at the outermost level, the acquisition ticks apart, and
// checks what each monitor tick leaves on screen.
class TimedApplication final : public QApplication {
 public:
  using QApplication::QApplication;

  struct TickTimer {
    DevForm* panel = nullptr;
    int channel = 0;
    std::chrono::steady_clock::time_point last_tick{};
    long long busy_at_last_tick = 0;  // busy_ns when that tick began
  };

  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_ > 0) {
      ++depth_;
      const bool handled = QApplication::notify(receiver, event);
      --depth_;
      return handled;
    }
    const QEvent::Type type = event->type();
    TickTimer* tick = nullptr;
    if (type == QEvent::Timer) {
      if (const auto it = tick_timers.find(receiver); it != tick_timers.end()) tick = &it->second;
    }
    const auto start = std::chrono::steady_clock::now();
    if (tick != nullptr) {
      if (tick->last_tick.time_since_epoch().count() != 0) {
        const long long gap = NsBetween(tick->last_tick, start);
        if (gap > max_gap_ns) {
          max_gap_ns = gap;
          max_gap_busy_ns = busy_ns - tick->busy_at_last_tick;
        }
      }
      tick->last_tick = start;
      tick->busy_at_last_tick = busy_ns;
    }
    const int lines_before = tick != nullptr ? ListLines(*tick) : 0;
    // Read before the event: a deferred delete ends the receiver's life.
    const char* receiver_class = receiver->metaObject()->className();

    ++depth_;
    const bool handled = QApplication::notify(receiver, event);
    --depth_;

    const auto end = std::chrono::steady_clock::now();
    const long long ns = NsBetween(start, end);
    busy_ns += ns;
    if (ns > max_event_ns && harness.count(receiver) == 0) {
      max_event_ns = ns;
      max_event_type = type;
      max_event_at_ns = NsBetween(run_start_, start);
      max_event_what = tick != nullptr            ? "an acquisition tick"
                       : receiver == start_clicks ? "a channel's start"
                                                  : receiver_class;
    }
    if (tick != nullptr) {
      tick_ns += ns;
      ++ticks;
      max_tick_ns = std::max(max_tick_ns, ns);
      const auto quarter = static_cast<std::size_t>(std::min(3, lines_before / 8192));
      by_fill[quarter].ns += ns;
      ++by_fill[quarter].ticks;
      if (check_shown) CheckShown(*tick);
      if (first_full_at_ns == 0 && ListLines(*tick) >= kListLimit)
        first_full_at_ns = NsBetween(run_start_, end);
    }
    return handled;
  }

  struct Bucket {
    long long ns = 0;
    long long ticks = 0;
  };
  std::map<const QObject*, TickTimer> tick_timers;
  std::array<Bucket, 4> by_fill{};  // log ticks by the list's length before them, in quarters of the limit
  long long busy_ns = 0;
  long long tick_ns = 0;
  long long max_tick_ns = 0;
  long long ticks = 0;
  long long max_gap_ns = 0;       // longest time between two ticks of one channel
  long long max_gap_busy_ns = 0;  // how much of it the GUI thread spent in events
  long long max_event_ns = 0;     // longest single event of any kind
  QEvent::Type max_event_type = QEvent::None;
  const char* max_event_what = "";
  long long max_event_at_ns = 0;          // when it began, from the run's start
  long long first_full_at_ns = 0;         // when the first list reached the limit
  const QObject* start_clicks = nullptr;  // the timer whose events stand for the start buttons' clicks
  std::set<const QObject*> harness;       // the run's own watch and probe: not part of the program
  // Monitor runs: what the ticks left in the large field.
  bool check_shown = false;
  QString expected_shown;
  long long shown_checked = 0;
  long long shown_wrong = 0;
  QString first_wrong;

  void ResetFigures() {
    run_start_ = std::chrono::steady_clock::now();
    first_full_at_ns = 0;
    busy_ns = tick_ns = max_tick_ns = ticks = max_gap_ns = max_gap_busy_ns = max_event_ns = 0;
    max_event_type = QEvent::None;
    max_event_what = "";
    by_fill = {};
  }

 private:
  static int ListLines(const TickTimer& tick) {
    return tick.panel->ListModel[static_cast<std::size_t>(tick.channel)]->Count();
  }

  void CheckShown(const TickTimer& tick) {
    const QString shown = tick.panel->LblCount[static_cast<std::size_t>(tick.channel)]->text();
    if (shown.isEmpty()) return;  // nothing taken yet
    ++shown_checked;
    if (shown == expected_shown) return;
    if (shown_wrong++ == 0) first_wrong = shown;
  }

  int depth_ = 0;
  std::chrono::steady_clock::time_point run_start_{};
};

// Stands for input from the window system: a thread posts a stamped event to the GUI thread every
// 5 ms, and the GUI thread notes how long each waited before it was handled.
class ResponseProbe final : public QObject {
 public:
  static constexpr QEvent::Type kType = QEvent::User;
  struct Stamped final : QEvent {
    explicit Stamped(std::chrono::steady_clock::time_point at) : QEvent(kType), posted(at) {}
    std::chrono::steady_clock::time_point posted;
  };

  void Start() {
    poster_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        QCoreApplication::postEvent(this, new Stamped(std::chrono::steady_clock::now()));
        std::this_thread::sleep_for(kProbePeriod);
      }
    });
  }
  void Stop() {
    poster_ = {};  // asks the thread to stop and joins it
    QCoreApplication::removePostedEvents(this, kType);
  }
  void Reset() {
    max_wait_ns = 0;
    waits = 0;
  }

  long long max_wait_ns = 0;
  long long waits = 0;

 protected:
  bool event(QEvent* event) override {
    if (event->type() != kType) return QObject::event(event);
    const auto& stamped = static_cast<const Stamped&>(*event);
    max_wait_ns = std::max(max_wait_ns, NsBetween(stamped.posted, std::chrono::steady_clock::now()));
    ++waits;
    return true;
  }

 private:
  std::jthread poster_;
};

std::string StatusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name, 0) == 0) return line.substr(std::string(name).size());
  return "?";
}

long StatusKb(const std::string& field) {
  return std::strtol(field.c_str(), nullptr, 10);
}

// Page faults that had to wait for the disk (a page of code or data the system had put aside).
long MajorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_majflt;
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

// Checks one log file: the header, then `lines` lines of which every one after the first is `line`.
// Returns an empty text when it holds, else what is wrong.
std::string CheckFile(const QString& path, const std::string& line_bytes, int lines_expected) {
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
  if (lines != 4 + lines_expected) return std::to_string(lines) + " lines";
  return {};
}

bool WaitForUnits(int units) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto all_present = [units] {
    for (int16_t u = 0; u < units; ++u)
      if (Pelcor_Chk(u) != 0) return false;
    return true;
  };
  while (!all_present() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return all_present();
}

double Ms(long long ns) {
  return static_cast<double>(ns) / 1e6;
}

}  // namespace
}  // namespace pelcor

int main(int argc, char** argv) {
  using namespace pelcor;
  TimedApplication app(argc, argv);
  const std::optional<Options> parsed = ParseOptions(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: load_run [--mode log|monitor] [--channels 1..12] [--rate HZ] [--seconds S] "
                 "[--stats-windows]\n"
                 "  HZ: at least 100 and a divisor of 10000000; S: monitor run length, up to 600\n");
    return 2;
  }
  const Options options = *parsed;
  const bool log_mode = options.mode == Mode::kLog;
  const std::string expected = ExpectedText(options.rate_hz);
  const std::string expected_bytes = ToCp932(expected);
  const QByteArray latency = qgetenv("PELCOR_VIRTUAL_LATENCY_US");
  const int units =
      (options.channels + static_cast<int>(kChannelCount) - 1) / static_cast<int>(kChannelCount);

  pelcor::testing::RecordingDialogs dialogs;
  dialogs.on_message = [](const QString& text) { std::fprintf(stderr, "message: %s\n", qPrintable(text)); };
  InstallDialogs(&dialogs);
  QTemporaryDir folder;
  if (!folder.isValid()) return 2;

  // The run's own units only, whatever population the environment names.
  qunsetenv("PELCOR_VIRTUAL_UNITS");
  const pelcor::testing::VirtualBus bus(pelcor::testing::VirtualBus::kRunningClock);
  for (int u = 0; u < units; ++u) {
    std::array<double, 3> input_hz{};
    for (int c = 0; c < static_cast<int>(kChannelCount); ++c) {
      const bool used = u * static_cast<int>(kChannelCount) + c < options.channels;
      input_hz[static_cast<std::size_t>(c)] = used ? static_cast<double>(options.rate_hz) : 0.0;
    }
    (void)wdapi::virt::PlugUnit(pelcor::testing::VirtualUnit(u, input_hz));
  }
  pelcor::Pelcor_Load();
  if (!WaitForUnits(units)) {
    std::fprintf(stderr, "load_run: the virtual units were not filed\n");
    return 2;
  }

  std::vector<std::unique_ptr<DevForm>> panels;
  std::vector<std::pair<DevForm*, int>> channels;
  for (int u = 0; u < units; ++u) {
    auto& panel = panels.emplace_back(std::make_unique<DevForm>());
    panel->SetId(static_cast<int16_t>(u));
    panel->ShowPanel();
    const QString name = QStringLiteral("unit%1").arg(u);
    dialogs.save_choice = SaveFileChoice{folder.filePath(name), name};
    panel->FileNameBtn_Click();
    for (int c = 0; c < static_cast<int>(kChannelCount); ++c) {
      if (static_cast<int>(channels.size()) == options.channels) break;
      channels.emplace_back(panel.get(), c);
      if (options.stats_windows) panel->StatsBtn[static_cast<std::size_t>(c)]->click();
      app.tick_timers[panel->MeasTimer[static_cast<std::size_t>(c)]] =
          TimedApplication::TickTimer{panel.get(), c};
    }
  }
  app.check_shown = !log_mode;
  app.expected_shown = QString::fromStdString(expected);
  QCoreApplication::processEvents();
  // Opening a window (its first layout and paint) is not part of the load: the run measures windows
  // that are open.
  if (options.stats_windows) {
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  const std::string rss_before = StatusField("VmRSS:");

  const std::string latency_text = latency.isEmpty() ? "0" : latency.toStdString();
  std::printf("%s run: %d channels on %d units at %lld Hz, %s us per transfer%s\n",
              log_mode ? "log" : "monitor", options.channels, units, options.rate_hz, latency_text.c_str(),
              options.stats_windows ? ", every statistics window open" : "");
  std::fflush(stdout);

  // A log run normally ends when the lists are full (32767 lines at the rate, plus the start).
  const double log_seconds = static_cast<double>(kListLimit) / static_cast<double>(options.rate_hz);
  const double deadline_s = (log_mode ? 2.0 * log_seconds : options.monitor_seconds) + 30.0;

  ResponseProbe probe;
  app.harness.insert(&probe);
  probe.Start();
  QCoreApplication::processEvents();

  QElapsedTimer wall;
  const double cpu_start = CpuSeconds();
  const long faults_start = MajorFaults();
  wall.start();
  app.ResetFigures();
  probe.Reset();
  // The channels start one after another, spread over one tick period, as separate clicks would
  // spread them; each channel's FIFO fills from its start on, so its first gap counts from there.
  std::size_t started = 0;
  QTimer starter;
  starter.setTimerType(Qt::PreciseTimer);
  app.start_clicks = &starter;
  QObject::connect(&starter, &QTimer::timeout, [&] {
    auto [panel, c] = channels[started];
    if (log_mode)
      panel->CmdStart_Click(c);
    else
      panel->MonStart_Click(c);
    TimedApplication::TickTimer& tick = app.tick_timers[panel->MeasTimer[static_cast<std::size_t>(c)]];
    tick.last_tick = std::chrono::steady_clock::now();
    tick.busy_at_last_tick = app.busy_ns;
    if (++started == channels.size()) starter.stop();
  });
  starter.start(kTickPeriodMs / options.channels);

  bool timed_out = false;
  double wall_s = 0.0;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    bool done = started == channels.size();
    if (log_mode) {
      for (auto [panel, c] : channels)
        done = done && panel->CmdStart[static_cast<std::size_t>(c)]->text() == QStringLiteral("ログ開始");
    } else {
      done = done && static_cast<double>(wall.elapsed()) >= options.monitor_seconds * 1000.0;
    }
    timed_out = static_cast<double>(wall.elapsed()) > deadline_s * 1000.0;
    if (!done && !timed_out) return;
    wall_s = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    QCoreApplication::quit();
  });
  watch.start(50);
  app.harness.insert(&watch);
  app.exec();
  const double cpu_s = CpuSeconds() - cpu_start;
  const long major_faults = MajorFaults() - faults_start;
  const std::string rss_end = StatusField("VmRSS:");
  const std::string hwm_end = StatusField("VmHWM:");
  probe.Stop();

  // What the run left behind.
  const bool complete = !timed_out && dialogs.messages.empty();
  int overflow_labels = 0;
  uint64_t dropped = 0;
  for (const auto key : wdapi::virt::PluggedUnits())
    for (int c = 0; c < static_cast<int>(kChannelCount); ++c)
      if (const auto state = wdapi::virt::InspectChannel(key, c)) dropped += state->dropped;
  int exact_files = 0;
  for (auto [panel, c] : channels) {
    const auto ch = static_cast<std::size_t>(c);
    if (HasFullColour(panel->LblFifolen[ch])) ++overflow_labels;
    if (!log_mode) continue;
    const IntervalListModel& list = *panel->ListModel[ch];
    bool list_ok = list.Count() == kListLimit;
    for (int row = 1; list_ok && row < list.Count(); ++row) list_ok = list.RawText(row) == expected;
    const std::string problem =
        CheckFile(LogFileName(panel->LogPath[ch], panel->LogSeq[ch]), expected_bytes, list.Count());
    if (problem.empty() && list_ok) {
      ++exact_files;
    } else {
      std::printf("unit %d Ch%d: %s%s\n", panel->UnitId, c + 1,
                  problem.empty() ? "file agrees" : problem.c_str(), list_ok ? "" : " (list differs)");
    }
  }
  const bool all_right = log_mode ? exact_files == options.channels : app.shown_wrong == 0;
  // What the statistics windows show at the end: a lossless run of the periodic input has every
  // interval equal, and the figures' count is the one the window's text names.
  int windows_right = 0;
  if (options.stats_windows) {
    const auto period = static_cast<uint64_t>(kTicksPerSecond / options.rate_hz);
    for (auto [panel, c] : channels) {
      const auto ch = static_cast<std::size_t>(c);
      const StatisticsWindow* window = panel->StatsWindow[ch].get();
      const CaptureStatistics& stats = panel->Stats[ch];
      const bool shown = window != nullptr &&
                         window->Values[StatisticsWindow::kCount]->text() == QString::number(stats.count());
      if (shown && stats.count() > 0 && stats.minimum() == period && stats.maximum() == period)
        ++windows_right;
    }
    std::printf("statistics windows showing the run's figures, every interval %llu ticks: %d of %d\n",
                static_cast<unsigned long long>(period), windows_right, options.channels);
  }
  const bool lossless = overflow_labels == 0 && dropped == 0;

  const double busy_pct = 100.0 * static_cast<double>(app.busy_ns) / 1e9 / wall_s;
  const double tick_pct = 100.0 * static_cast<double>(app.tick_ns) / 1e9 / wall_s;
  const char* longest_event_name = QMetaEnum::fromType<QEvent::Type>().valueToKey(app.max_event_type);
  std::printf("wall time: %.2f s%s\n", wall_s, log_mode ? " (until every list was full)" : "");
  std::printf("acquisition ticks: %lld, %.1f ms in all, mean %.3f ms, longest %.3f ms\n", app.ticks,
              Ms(app.tick_ns), app.ticks > 0 ? Ms(app.tick_ns) / static_cast<double>(app.ticks) : 0.0,
              Ms(app.max_tick_ns));
  if (log_mode) {
    std::printf("  the first list was full %.2f s into the run\n",
                static_cast<double>(app.first_full_at_ns) / 1e9);
    for (std::size_t q = 0; q < app.by_fill.size(); ++q) {
      const auto& bucket = app.by_fill[q];
      std::printf("  ticks at lists of %5zu..%5zu lines: %5lld, mean %.3f ms\n", q * 8192, q * 8192 + 8191,
                  bucket.ticks, bucket.ticks > 0 ? Ms(bucket.ns) / static_cast<double>(bucket.ticks) : 0.0);
    }
  }
  std::printf("longest single event on the GUI thread: %.1f ms (%s: %s, %.2f s into the run)\n",
              Ms(app.max_event_ns), longest_event_name != nullptr ? longest_event_name : "?",
              app.max_event_what, static_cast<double>(app.max_event_at_ns) / 1e9);
  std::printf("longest wait of an event posted from outside every 5 ms: %.1f ms (%lld events)\n",
              Ms(probe.max_wait_ns), probe.waits);
  std::printf(
      "longest time between two ticks of one channel: %.1f ms, %.1f ms of it in events (the FIFO holds %.1f "
      "ms "
      "at %lld Hz)\n",
      Ms(app.max_gap_ns), Ms(app.max_gap_busy_ns), 1000.0 * kFifoDepth / static_cast<double>(options.rate_hz),
      options.rate_hz);
  std::printf("GUI thread busy in ticks: %.2f %% of wall time\n", tick_pct);
  std::printf("GUI thread busy in all events: %.2f %% of wall time\n", busy_pct);
  std::printf(
      "process CPU (all threads): %.2f s, %.2f %% of wall time; %ld page faults waited for the disk\n", cpu_s,
      100.0 * cpu_s / wall_s, major_faults);
  std::printf("FIFO overflow: %d labels signalled, %llu captures dropped in the units\n", overflow_labels,
              static_cast<unsigned long long>(dropped));
  if (log_mode) {
    std::printf("files exact (4 header lines + 32767 lines, every line after the first \"%s\"): %d of %d\n",
                expected.c_str(), exact_files, options.channels);
  } else {
    std::printf("values shown after a tick: %lld, %lld of them not \"%s\"%s%s%s\n", app.shown_checked,
                app.shown_wrong, expected.c_str(), app.shown_wrong > 0 ? " (first: \"" : "",
                app.shown_wrong > 0 ? qPrintable(app.first_wrong) : "", app.shown_wrong > 0 ? "\")" : "");
  }
  std::printf("memory before the run: VmRSS%s\n", rss_before.c_str());
  std::printf("memory at the end: VmRSS%s, VmHWM%s\n", rss_end.c_str(), hwm_end.c_str());
  std::printf("messages shown: %zu%s\n", dialogs.messages.size(), timed_out ? " (timed out)" : "");
  std::printf("sustained without loss: %s\n", lossless && all_right ? "yes" : "no");
  // What the engine's threads got: normal when any channel's thread got no more than that.
  bool real_time = !channels.empty();
  for (auto [panel, c] : channels)
    real_time = real_time && pelcor::Acquisition().Status(panel->UnitId, static_cast<int8_t>(c)).scheduling ==
                                 pelcor::ThreadScheduling::kRealTime;
  const char* scheduling = pelcor::ThreadSchedulingName(real_time ? pelcor::ThreadScheduling::kRealTime
                                                                  : pelcor::ThreadScheduling::kNormal);
  std::printf("the engine read the units at %s scheduling\n", scheduling);

  // A wrong line or value with no capture dropped is a fault of the program, not a limit of the load.
  const bool windows_ok = !options.stats_windows || windows_right == options.channels;
  const bool consistent = (all_right && windows_ok) || !lossless;
  const bool ok = complete && consistent;
  std::printf("result: %s\n", !complete     ? "FAIL (the run did not complete)"
                              : !consistent ? "FAIL (wrong data with no capture lost)"
                                            : "measured");
  const std::string right =
      log_mode ? std::to_string(exact_files) + "/" + std::to_string(options.channels) + "_files"
               : std::to_string(app.shown_checked - app.shown_wrong) + "/" +
                     std::to_string(app.shown_checked) + "_values";
  std::printf(
      "summary mode=%s latency_us=%s channels=%d rate_hz=%lld wall_s=%.2f gui_pct=%.1f tick_pct=%.1f "
      "longest_event_ms=%.1f longest_wait_ms=%.1f longest_gap_ms=%.1f overflow_labels=%d dropped=%llu "
      "right=%s rss_mb=%.1f hwm_mb=%.1f major_faults=%ld lossless=%s complete=%s stats_windows=%s "
      "scheduling=%s\n",
      log_mode ? "log" : "monitor", latency_text.c_str(), options.channels, options.rate_hz, wall_s, busy_pct,
      tick_pct, Ms(app.max_event_ns), Ms(probe.max_wait_ns), Ms(app.max_gap_ns), overflow_labels,
      static_cast<unsigned long long>(dropped), right.c_str(),
      static_cast<double>(StatusKb(rss_end)) / 1024.0, static_cast<double>(StatusKb(hwm_end)) / 1024.0,
      major_faults, lossless && all_right ? "yes" : "no", complete ? "yes" : "no",
      options.stats_windows ? "yes" : "no", scheduling);

  for (auto& panel : panels) panel->Unload();
  panels.clear();
  InstallDialogs(nullptr);
  pelcor::Pelcor_Unload();
  return ok ? 0 : 1;
}
