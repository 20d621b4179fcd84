// close_window TITLE: closes the top-level window captioned TITLE as the close button of its title bar
// does (WM_SYSCOMMAND with SC_CLOSE), for the tests that run the program under wine without a window
// manager. Exit status 0 when the window was found, 1 when not, 2 on a wrong call.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fwprintf(stderr, L"usage: close_window TITLE\n");
    return 2;
  }
  HWND window = FindWindowW(nullptr, argv[1]);
  if (window == nullptr) return 1;
  return PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0) ? 0 : 1;
}
