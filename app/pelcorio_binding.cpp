#include "pelcorio_binding.h"

#include "pelcor/acquisition_engine.h"
#include "pelcor/result_text.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#if defined(_WIN32)
#include <windows.h>

#include <iterator>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "dialogs.h"
#include "pelcor_version.h"
// The library's contract: its seven functions and result codes. Only the types are taken from it;
// the functions are bound at run time.
#include "pelcorio.h"

namespace pelcor {
namespace {

// A program that cannot reach its library has nothing to show; it says why and ends.
constexpr int kBindFailureStatus = 3;

#if defined(_WIN32)
constexpr const char* kLibraryFile = "PELCORIO.dll";
#else
// By its SONAME, as a program linked with it would name it: the version this program was built for.
constexpr const char* kLibraryFile = "libPELCORIO.so." PELCOR_SOVERSION;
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

// The bound pointers have the types of the library's own declarations, and each of the program's
// functions has the same type, so that a change of the library's contract fails to compile here.
decltype(&::Pelcor_Load) g_load = nullptr;
decltype(&::Pelcor_Unload) g_unload = nullptr;
decltype(&::Pelcor_Chk) g_chk = nullptr;
decltype(&::Pelcor_Counter_Start) g_counter_start = nullptr;
decltype(&::Pelcor_Counter_Stop) g_counter_stop = nullptr;
decltype(&::Pelcor_Fifo_Cnt) g_fifo_cnt = nullptr;
decltype(&::Pelcor_Fifo_Read) g_fifo_read = nullptr;

static_assert(std::is_same_v<decltype(pelcor::Pelcor_Load), decltype(::Pelcor_Load)>);
static_assert(std::is_same_v<decltype(pelcor::Pelcor_Unload), decltype(::Pelcor_Unload)>);
static_assert(std::is_same_v<decltype(pelcor::Pelcor_Chk), decltype(::Pelcor_Chk)>);
static_assert(std::is_same_v<decltype(pelcor::Pelcor_Counter_Start), decltype(::Pelcor_Counter_Start)>);
static_assert(std::is_same_v<decltype(pelcor::Pelcor_Counter_Stop), decltype(::Pelcor_Counter_Stop)>);
static_assert(std::is_same_v<decltype(pelcor::Pelcor_Fifo_Cnt), decltype(::Pelcor_Fifo_Cnt)>);
static_assert(std::is_same_v<decltype(pelcor::Pelcor_Fifo_Read), decltype(::Pelcor_Fifo_Read)>);
static_assert(std::is_same_v<PelcorResult, int16_t>, "ShowErrorMessage takes the library's results");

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

LibraryCalls BoundChannelFunctions() {
  return LibraryCalls{Bound(g_counter_start, "Pelcor_Counter_Start"),
                      Bound(g_counter_stop, "Pelcor_Counter_Stop"), Bound(g_fifo_read, "Pelcor_Fifo_Read")};
}

void ShowErrorMessage(int16_t code) {
  if (code == PELCOR_OK || !KnownResult(code)) return;
  CurrentDialogs().Message(QString::fromUtf8(ResultText(code, TextLanguage::kJapanese)));
}

}  // namespace pelcor
