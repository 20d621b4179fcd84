#include <QApplication>
#include <QFont>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "main_window.h"
#include "pelcor_version.h"
#include "process_signals.h"
#include "window_close_requests.h"

namespace {

constexpr const char* kHelp =
    "Usage: PelcorPanel [Qt options]\n"
    "       PelcorPanel --help | --version\n"
    "\n"
    "Watch and log the time between input edges on PELCOR-Z counter units.\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "The options of every Qt program (-platform NAME, -style NAME, ...) are taken too.\n"
    "See PelcorPanel(1).\n";

// --help and --version are answered before Qt starts, so that they need no display. The status to
// end with, or none when the program is to run.
std::optional<int> AnswerInformationOption(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--version") {
      std::printf("PelcorPanel %s\n", PELCOR_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argument == "--help") {
      std::fputs(kHelp, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  return std::nullopt;
}

#if !defined(_WIN32) && !defined(__APPLE__)
// The exit status when the program finds no display to show its windows on.
constexpr int kNoDisplay = 4;

void ReportNoDisplay() {
  std::fputs(
      "PelcorPanel: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set, or the display "
      "cannot be reached).\n"
      "PelcorPanel is a desktop program: start it from a desktop session, or on a machine without "
      "one under a virtual display, as scripts/run.sh does (xvfb-run PelcorPanel).\n",
      stderr);
}

bool NoDisplayToUse() {
  // A platform chosen by the user (offscreen, vnc, ...) needs no display of ours to check.
  return qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
         qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Qt ends the process when no platform plugin could start (a display that was set but cannot be
// reached): add what the user should do, and end with our own status instead of an abort.
void OnQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  if (type == QtFatalMsg) {
    ReportNoDisplay();
    std::_Exit(kNoDisplay);
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = AnswerInformationOption(argc, argv)) return *status;
#if !defined(_WIN32) && !defined(__APPLE__)
  if (NoDisplayToUse()) {
    ReportNoDisplay();
    return kNoDisplay;
  }
  const QtMessageHandler previous = qInstallMessageHandler(OnQtMessage);
  QApplication app(argc, argv);
  qInstallMessageHandler(previous);
#else
  QApplication app(argc, argv);
#endif
  pelcor::IgnoreFileSizeSignal();
  // The value labels ask for a Japanese proportional Gothic; this one is metric-compatible.
  QFont::insertSubstitution(QString::fromUtf8("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic"));
  pelcor::MainForm main_form;
  pelcor::CloseOnTerminateSignals(main_form);
  main_form.show();
  pelcor::CloseOnWindowManagerRequests(main_form);
  return app.exec();
}
