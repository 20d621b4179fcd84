#include "user32.h"

#if defined(_WIN32)

namespace user32 {

// The real function, bound by name at the first call.
int32_t SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, uint32_t flags) {
  using Fn = BOOL(WINAPI*)(HWND, HWND, int, int, int, int, UINT);
  static Fn bound = nullptr;
  if (bound == nullptr) {
    HMODULE module = LoadLibraryW(L"user32.dll");
    if (module == nullptr) return 0;
    // GetProcAddress gives a generic function pointer; Fn is the function's real type.
    bound = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, "SetWindowPos")));
    if (bound == nullptr) return 0;
  }
  return bound(hwnd, insert_after, x, y, cx, cy, flags);
}

}  // namespace user32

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

namespace user32 {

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

}  // namespace user32

#endif
