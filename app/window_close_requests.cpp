#include "window_close_requests.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#endif

namespace pelcor {

WindowCloseRequests::WindowCloseRequests(QWidget& main_window, uint32_t window_id, uint32_t protocols_atom,
                                         uint32_t delete_atom)
    : main_window_(&main_window),
      window_id_(window_id),
      protocols_atom_(protocols_atom),
      delete_atom_(delete_atom) {}

bool WindowCloseRequests::nativeEventFilter(const QByteArray& event_type, void* message,
                                            qintptr* /*result*/) {
#if QT_CONFIG(xcb)
  if (event_type != "xcb_generic_event_t" || main_window_.isNull()) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
  const auto* request = static_cast<const xcb_client_message_event_t*>(message);
  if (request->format != 32 || request->window != window_id_ || request->type != protocols_atom_ ||
      request->data.data32[0] != delete_atom_) {
    return false;
  }
  // Without a modal window Qt delivers the close itself.
  if (QGuiApplication::modalWindow() == nullptr) return false;
  // A close from the program goes past the modal window; from the event loop, not from inside
  // Qt's reading of the X events.
  QTimer::singleShot(0, main_window_.data(), [window = main_window_] {
    if (!window.isNull()) window->close();
  });
  return true;
#else
  (void)event_type;
  (void)message;
  return false;
#endif
}

void CloseOnWindowManagerRequests(QWidget& main_window) {
#if QT_CONFIG(xcb)
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return;  // another platform: Wayland, offscreen
  xcb_connection_t* connection = x11->connection();
  const auto atom = [connection](const char* name) -> uint32_t {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const uint32_t value = reply != nullptr ? reply->atom : 0;
    std::free(reply);
    return value;
  };
  const uint32_t protocols = atom("WM_PROTOCOLS"), remove = atom("WM_DELETE_WINDOW");
  if (protocols == 0 || remove == 0) return;  // Qt could not ask either: its own path stays
  auto* filter =
      new WindowCloseRequests(main_window, static_cast<uint32_t>(main_window.winId()), protocols, remove);
  QCoreApplication::instance()->installNativeEventFilter(filter);
  QObject::connect(&main_window, &QObject::destroyed, [filter] {
    QCoreApplication::instance()->removeNativeEventFilter(filter);
    delete filter;
  });
#else
  (void)main_window;
#endif
}

}  // namespace pelcor
