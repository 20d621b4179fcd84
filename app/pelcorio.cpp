#include "pelcorio.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <windows.h>

#include <iterator>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "dialogs.h"

namespace pelcor {
namespace {

// A program that cannot reach its library has nothing to show; it says why and ends.
constexpr int kBindFailureStatus = 3;

#if defined(_WIN32)
constexpr const char* kLibraryFile = "PELCORIO.dll";
#else
constexpr const char* kLibraryFile = "libPELCORIO.so";
#endif

void* g_library = nullptr;
std::string g_library_where;  // the path or name under which the library was loaded

bool HasDisplay() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return false;
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

[[noreturn]] void FailBinding(const std::string& report) {
  std::fprintf(stderr, "PelcorPanel: %s\n", report.c_str());
  std::fflush(stderr);
  if (HasDisplay()) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("PelcorPanel"), QString::fromStdString(report),
                    QMessageBox::Ok);
    (void)box.exec();  // the program ends whatever the answer
  }
  std::exit(kBindFailureStatus);
}

#if defined(_WIN32)

std::string LastErrorText() {
  return "error " + std::to_string(GetLastError());
}

std::string ExecutableFolder() {
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  std::wstring path(buffer, n);
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::string()
                                     : QString::fromStdWString(path.substr(0, slash)).toStdString();
}

void* OpenLibrary(const std::string& path_utf8, std::string* error) {
  const std::wstring path = QString::fromStdString(path_utf8).toStdWString();
  HMODULE module = LoadLibraryW(path.c_str());
  if (module == nullptr) *error = LastErrorText();
  return reinterpret_cast<void*>(module);
}

void* FindSymbol(void* library, const char* name, std::string* error) {
  FARPROC symbol = GetProcAddress(static_cast<HMODULE>(library), name);
  if (symbol == nullptr) *error = LastErrorText();
  return reinterpret_cast<void*>(symbol);
}

constexpr const char* kFolderSeparator = "\\";

#else

std::string DlErrorText() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("no reason given");
}

std::string ExecutableFolder() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) return std::string();
  path.resize(static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void* OpenLibrary(const std::string& path, std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) *error = DlErrorText();
  return handle;
}

void* FindSymbol(void* library, const char* name, std::string* error) {
  (void)dlerror();  // clear an old error so that a null symbol is told apart from a failure
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) *error = DlErrorText();
  return symbol;
}

constexpr const char* kFolderSeparator = "/";

#endif

// The library next to the program wins over one installed elsewhere, so that a build runs with the
// library built beside it.
void* Library() {
  if (g_library != nullptr) return g_library;
  const std::string local = ExecutableFolder() + kFolderSeparator + kLibraryFile;
  std::string local_error;
  g_library = OpenLibrary(local, &local_error);
  if (g_library != nullptr) {
    g_library_where = local;
    return g_library;
  }
  std::string system_error;
  g_library = OpenLibrary(kLibraryFile, &system_error);
  if (g_library != nullptr) {
    g_library_where = kLibraryFile;
    return g_library;
  }
  FailBinding(std::string("cannot load the library ") + kLibraryFile + ". Looked for " + local + " (" +
              local_error + ") and for " + kLibraryFile + " on the system's library path (" + system_error +
              ").");
}

void* BindFunction(const char* name) {
  void* library = Library();
  std::string error;
  void* symbol = FindSymbol(library, name, &error);
  if (symbol == nullptr) {
    FailBinding(std::string("cannot find the function ") + name + " in the library " + g_library_where +
                " (" + error + ").");
  }
  return symbol;
}

template <typename Fn>
Fn* Bound(Fn*& slot, const char* name) {
  if (slot == nullptr) slot = reinterpret_cast<Fn*>(BindFunction(name));
  return slot;
}

using LoadFn = void();
using UnloadFn = void();
using ChkFn = int16_t(int16_t);
using CounterStartFn = int16_t(int16_t, int8_t, int8_t, int8_t, int8_t);
using CounterStopFn = int16_t(int16_t, int8_t);
using FifoCntFn = int16_t(int16_t, int8_t, int16_t*);
using FifoReadFn = int16_t(int16_t, int8_t, int16_t*, int32_t*, int32_t*);

LoadFn* g_load = nullptr;
UnloadFn* g_unload = nullptr;
ChkFn* g_chk = nullptr;
CounterStartFn* g_counter_start = nullptr;
CounterStopFn* g_counter_stop = nullptr;
FifoCntFn* g_fifo_cnt = nullptr;
FifoReadFn* g_fifo_read = nullptr;

}  // namespace

void Pelcor_Load() {
  Bound(g_load, "Pelcor_Load")();
}

void Pelcor_Unload() {
  Bound(g_unload, "Pelcor_Unload")();
}

int16_t Pelcor_Chk(int16_t unit_id) {
  return Bound(g_chk, "Pelcor_Chk")(unit_id);
}

int16_t Pelcor_Counter_Start(int16_t unit_id, int8_t channel, int8_t edge, int8_t divider,
                             int8_t base_timer) {
  return Bound(g_counter_start, "Pelcor_Counter_Start")(unit_id, channel, edge, divider, base_timer);
}

int16_t Pelcor_Counter_Stop(int16_t unit_id, int8_t channel) {
  return Bound(g_counter_stop, "Pelcor_Counter_Stop")(unit_id, channel);
}

int16_t Pelcor_Fifo_Cnt(int16_t unit_id, int8_t channel, int16_t* count) {
  return Bound(g_fifo_cnt, "Pelcor_Fifo_Cnt")(unit_id, channel, count);
}

int16_t Pelcor_Fifo_Read(int16_t unit_id, int8_t channel, int16_t* count, int32_t* high, int32_t* low) {
  return Bound(g_fifo_read, "Pelcor_Fifo_Read")(unit_id, channel, count, high, low);
}

const char* ErrorMessageText(int16_t code) {
  switch (code) {
    case 1:
      return "ID番号が不正です";
    case 2:
      return "ドライバが正しくインストールされていません";
    case 6:
      return "デバイスが見つかりません";
    case 8:
      return "パラメータエラーです";
    case 9:
      return "USB通信エラーです";
    default:
      return nullptr;
  }
}

void ShowErrorMessage(int16_t code) {
  const char* text = ErrorMessageText(code);
  if (text == nullptr) return;
  CurrentDialogs().Message(QString::fromUtf8(text));
}

}  // namespace pelcor
