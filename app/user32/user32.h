// SetWindowPos: on Windows the function of user32, bound by name at its first call; elsewhere a
// stand-in with the same arguments that gives the same effect through Qt on the top-level widget
// whose native handle is given.
//
// On Windows the handle type and the constants are those of <windows.h> (and of Qt, which declares
// the same HWND), so this header goes beside either; the function lives in namespace user32 so
// that it never meets the declaration of <windows.h>.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
using HWND = intptr_t;

inline constexpr HWND HWND_TOPMOST = -1;
inline constexpr HWND HWND_NOTOPMOST = -2;
inline constexpr uint32_t SWP_NOSIZE = 0x0001;
inline constexpr uint32_t SWP_NOMOVE = 0x0002;
inline constexpr uint32_t SWP_SHOWWINDOW = 0x0040;
#endif

namespace user32 {

// The handle of a window from its native id (Qt's WId).
inline HWND WindowHandle(uintptr_t native_id) {
#if defined(_WIN32)
  return reinterpret_cast<HWND>(native_id);
#else
  return static_cast<HWND>(native_id);
#endif
}

// HWND_TOPMOST: the window goes above all others and stays there. HWND_NOTOPMOST: it stops staying
// on top; with SWP_SHOWWINDOW it is shown and stays in front of the ordinary windows. Without
// SWP_NOMOVE / SWP_NOSIZE the window is moved to (x, y) / resized to (cx, cy). Returns nonzero on
// success, 0 when no window has that handle (on Windows also when user32 lacks the function).
int32_t SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, uint32_t flags);

}  // namespace user32
