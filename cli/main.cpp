// `pelcor`: the headless front end over PELCORIO.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <iostream>

#include "pelcor_app.h"

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");

void OnStopSignal(int signal) {
  g_stop_signal.store(signal, std::memory_order_relaxed);
  g_interrupted.store(true, std::memory_order_relaxed);
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  (void)localtime_r(&now, &local);  // cannot fail for the current time
  return local;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGINT, &action, nullptr);  // without them a signal still ends the program, unflushed
  (void)sigaction(SIGTERM, &action, nullptr);

  pelcor::cli::AppEnvironment environment;
  environment.out = &std::cout;
  environment.err = &std::cerr;
  environment.clock = &pelcor::cli::SteadyRunClock();
  environment.interrupted = &g_interrupted;
  environment.stop_signal = &g_stop_signal;
  environment.err_is_terminal = isatty(STDERR_FILENO) == 1;
  winsize size{};
  if (environment.err_is_terminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    environment.terminal_columns = size.ws_col;
  }
  environment.local_time = LocalNow;
  return pelcor::cli::RunPelcor(argc, argv, environment);
}
