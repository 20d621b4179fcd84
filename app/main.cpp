#include <QApplication>
#include <QFont>

#if !defined(_WIN32)
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#endif

#include "main_window.h"

#if !defined(_WIN32)
namespace {

int g_signal_pipe[2] = {-1, -1};

void OnTerminate(int) {
  const char byte = 1;
  (void)!write(g_signal_pipe[1], &byte, 1);  // nothing else is safe in a signal handler
}

// SIGTERM and SIGINT close the main window like the user would, so that the panels are unloaded
// and the driver connection is closed before the program ends.
void CloseOnTerminate(QWidget& main_window) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &main_window);
  QObject::connect(notifier, &QSocketNotifier::activated, &main_window, [&main_window, notifier] {
    char byte = 0;
    (void)!read(g_signal_pipe[0], &byte, 1);
    notifier->setEnabled(false);
    main_window.close();
  });
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace
#endif

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The value labels ask for a Japanese proportional Gothic; this one is metric-compatible.
  QFont::insertSubstitution(QString::fromUtf8("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic"));
  pelcor::MainForm main_form;
#if !defined(_WIN32)
  CloseOnTerminate(main_form);
#endif
  main_form.show();
  return app.exec();
}
