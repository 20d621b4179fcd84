// The library's entry point. Loading and unloading do nothing: the unit table is set up by
// Pelcor_Load, never at load time, so that loading the library cannot fail or touch the bus.
// ELF shared objects need no entry point at all.
#if defined(_WIN32)
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) {
  return TRUE;
}
#endif
