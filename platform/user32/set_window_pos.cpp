#include "user32.h"

#if defined(_WIN32)

// The real function of user32, bound by name at the first call. <windows.h> is left out on purpose:
// its HWND is a pointer type that would clash with the integer handle the program passes around.
extern "C" __declspec(dllimport) void* __stdcall LoadLibraryW(const wchar_t* name);
extern "C" __declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);

int32_t SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, uint32_t flags) {
  using Fn = int(__stdcall*)(void*, void*, int, int, int, int, unsigned);
  static Fn bound = nullptr;
  if (bound == nullptr) {
    void* user32 = LoadLibraryW(L"user32.dll");
    if (user32 == nullptr) return 0;
    bound = reinterpret_cast<Fn>(GetProcAddress(user32, "SetWindowPos"));
    if (bound == nullptr) return 0;
  }
  return bound(reinterpret_cast<void*>(hwnd), reinterpret_cast<void*>(insert_after), x, y, cx, cy, flags);
}

#else

#include <QApplication>
#include <QWidget>

namespace {

QWidget* FindWindow(HWND hwnd) {
  const auto id = static_cast<WId>(hwnd);
  if (QWidget* widget = QWidget::find(id); widget != nullptr && widget->isWindow()) return widget;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->internalWinId() == id) return widget;
  }
  return nullptr;
}

}  // namespace

int32_t SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, uint32_t flags) {
  if (hwnd == 0) return 0;
  QWidget* window = FindWindow(hwnd);
  if (window == nullptr) return 0;

  if (insert_after == HWND_TOPMOST || insert_after == HWND_NOTOPMOST) {
    const bool on_top = insert_after == HWND_TOPMOST;
    if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) != on_top) {
      const bool was_visible = window->isVisible();
      window->setWindowFlag(Qt::WindowStaysOnTopHint, on_top);
      if (was_visible) window->show();  // changing a window's flags hides it
    }
    if (on_top && window->isVisible()) window->raise();
  }
  if ((flags & SWP_NOMOVE) == 0) window->move(x, y);
  if ((flags & SWP_NOSIZE) == 0) window->resize(cx, cy);
  if ((flags & SWP_SHOWWINDOW) != 0) {
    window->show();
    window->raise();
    window->activateWindow();
  }
  return 1;
}

#endif
