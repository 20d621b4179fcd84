#include "process_signals.h"

#include <QObject>
#include <QSocketNotifier>
#include <QWidget>

#if defined(_WIN32)
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>

#include <memory>

#include <windows.h>
#else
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

namespace {

// The end of a Windows session (logging off, shutting down): Windows first asks every program
// whether the session may end (WM_QUERYENDSESSION, which Qt answers yes), then tells each that it
// ends (WM_ENDSESSION with a nonzero wParam) and may end the process as soon as that message has
// been handled. So the main window is closed while the message is handled, as the user's own close
// would close it: every channel stopped, its FIFO logged, its file closed. Qt's own handling (which
// only announces the end) follows. The message comes once for each of the program's top-level
// windows; a closed main window is not closed again.
class SessionEndFilter : public QAbstractNativeEventFilter {
 public:
  explicit SessionEndFilter(QWidget& main_window) : main_window_(&main_window) {}

  bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_ENDSESSION && msg->wParam != FALSE && main_window_ != nullptr) {
      // While a handler waits in a box, the close waits for it (the box is dismissed at once), and
      // the files keep every line up to the last tick, whole.
      main_window_->close();
    }
    return false;
  }

 private:
  QPointer<QWidget> main_window_;
};

}  // namespace

void CloseOnTerminateSignals(QWidget& main_window) {
  static std::unique_ptr<SessionEndFilter> filter;
  if (filter != nullptr) QCoreApplication::instance()->removeNativeEventFilter(filter.get());
  filter = std::make_unique<SessionEndFilter>(main_window);
  QCoreApplication::instance()->installNativeEventFilter(filter.get());
}

void IgnoreFileSizeSignal() {}

#endif

}  // namespace pelcor
