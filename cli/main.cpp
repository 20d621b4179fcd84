// `pelcor`: the headless front end over PELCORIO. This file holds what differs between systems: how
// a stop request arrives (signals, or the Windows console's control events), what the terminal is,
// the local time, and on Windows the arguments as UTF-8 (file names may hold any character).
#if defined(_WIN32)
#include <windows.h>

#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <signal.h>

#include <atomic>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "pelcor_app.h"

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_hard_stop{false};  // a second stop request: the log ends without its drain
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");

// What StatusColumns returns when standard error shows no status line; 0: a terminal of unknown width.
constexpr int kNoTerminal = -1;

void RequestStop(int signal) {
  if (g_interrupted.load(std::memory_order_relaxed)) {
    g_hard_stop.store(true, std::memory_order_relaxed);
    return;
  }
  g_stop_signal.store(signal, std::memory_order_relaxed);
  g_interrupted.store(true, std::memory_order_relaxed);
}

#if defined(_WIN32)

// Set when the run has ended and its files are closed.
HANDLE g_finished = nullptr;

// Runs on a thread of its own. Ctrl+C reads as SIGINT, every other event (Ctrl+Break, the console
// window closed, logoff, shutdown) as SIGTERM. After the last three Windows ends the process as
// soon as the handler returns, so the handler waits for the run to close its files first.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  RequestStop(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    (void)WaitForSingleObject(g_finished, INFINITE);  // Windows' own limit ends this wait at the latest
  }
  return TRUE;
}

void InstallStopHandlers() {
  g_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Without it Ctrl+C still ends the program, with its last lines not written.
  (void)SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

void RunEnded() {
  if (g_finished != nullptr) (void)SetEvent(g_finished);
}

// The status line rewrites itself with "\r" and "\x1b[K": a console shows it only with virtual
// terminal processing on (Windows 10 and later); without it there is no status line.
int StatusColumns() {
  if (_isatty(_fileno(stderr)) == 0) return kNoTerminal;
  const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleMode(console, &mode) ||
      !SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
      !GetConsoleScreenBufferInfo(console, &info)) {
    return kNoTerminal;
  }
  return info.srWindow.Right - info.srWindow.Left + 1;
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  (void)localtime_s(&local, &now);  // cannot fail for the current time
  return local;
}

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string utf8(static_cast<size_t>(size), '\0');
  (void)WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);  // sized above
  utf8.resize(static_cast<size_t>(size) - 1);
  return utf8;
}

#else

void OnStopSignal(int signal) {
  RequestStop(signal);
}

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Without them a signal still ends the program, with its last lines not written.
  (void)sigaction(SIGINT, &action, nullptr);
  (void)sigaction(SIGTERM, &action, nullptr);
}

void RunEnded() {}

int StatusColumns() {
  if (isatty(STDERR_FILENO) != 1) return kNoTerminal;
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  (void)localtime_r(&now, &local);  // cannot fail for the current time
  return local;
}

#endif

int Run(int argc, char** argv) {
  InstallStopHandlers();
  pelcor::cli::AppEnvironment environment;
  environment.out = &std::cout;
  environment.err = &std::cerr;
  environment.interrupted = &g_interrupted;
  environment.hard_stop = &g_hard_stop;
  environment.stop_signal = &g_stop_signal;
  const int columns = StatusColumns();
  environment.err_is_terminal = columns != kNoTerminal;
  if (columns > 0) environment.terminal_columns = columns;
  environment.local_time = LocalNow;
  const int status = pelcor::cli::RunPelcor(argc, argv, environment);
  RunEnded();
  return status;
}

}  // namespace

#if defined(_WIN32)
// The wide-character entry point (-municode): the arguments as typed, whatever the ANSI code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(Utf8(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return Run(argc, pointers.data());
}
#else
int main(int argc, char** argv) {
  return Run(argc, argv);
}
#endif
