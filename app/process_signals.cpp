#include "process_signals.h"

#include <QObject>
#include <QSocketNotifier>
#include <QWidget>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#endif

namespace pelcor {

#if !defined(_WIN32)
namespace {

int g_signal_pipe[2] = {-1, -1};

void OnTerminate(int) {
  const char byte = 1;
  (void)!write(g_signal_pipe[1], &byte, 1);  // nothing else is safe in a signal handler
}

}  // namespace

void CloseOnTerminateSignals(QWidget& main_window) {
  if (g_signal_pipe[0] < 0 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &main_window);
  QObject::connect(notifier, &QSocketNotifier::activated, &main_window, [&main_window] {
    char byte = 0;
    (void)!read(g_signal_pipe[0], &byte, 1);
    // A close while a handler waits in a box is put off until the wait has ended; a second signal
    // asks again, which is harmless.
    main_window.close();
  });
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void IgnoreFileSizeSignal() {
  std::signal(SIGXFSZ, SIG_IGN);
}

#else

void CloseOnTerminateSignals(QWidget&) {}
void IgnoreFileSizeSignal() {}

#endif

}  // namespace pelcor
