// A window manager's request to close the main window while a box or the save dialog is open.
//
// Qt drops a window system's close of a window that a modal window blocks, before any close event:
// with a box open, the user's close of the main window (WM_DELETE_WINDOW on X11) would be lost, and
// the program would run on. The filter here sees the request first and turns it into a close of
// the main window from the event loop, which Qt lets through; the main window's close then ends
// the boxes and waits for their handlers, as for a signal.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

#include <cstdint>

namespace pelcor {

class WindowCloseRequests final : public QAbstractNativeEventFilter {
 public:
  // `protocols_atom` and `delete_atom` are the X atoms WM_PROTOCOLS and WM_DELETE_WINDOW;
  // `window_id` the main window's X window.
  WindowCloseRequests(QWidget& main_window, uint32_t window_id, uint32_t protocols_atom,
                      uint32_t delete_atom);

  // Takes an "xcb_generic_event_t" that asks to close the main window while a modal window is
  // shown (true: handled here); everything else goes on to Qt.
  bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

 private:
  QPointer<QWidget> main_window_;
  uint32_t window_id_, protocols_atom_, delete_atom_;
};

// Installs the filter for `main_window` (shown, so that it has its X window) when the program runs
// on X11; elsewhere does nothing. The filter lives as long as the main window.
void CloseOnWindowManagerRequests(QWidget& main_window);

}  // namespace pelcor
