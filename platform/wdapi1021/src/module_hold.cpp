#include "module_hold.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace wdapi {

void ModuleHold::Take(const void* code) {
#if defined(_WIN32)
  if (code == nullptr) return;
  HMODULE module = nullptr;
  // Without GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT: the module's count goes up, as LoadLibrary's.
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(code), &module)) {
    modules_.push_back(module);
  }
#else
  (void)code;  // nothing is held here (see module_hold.h)
#endif
}

void ModuleHold::Release() {
#if defined(_WIN32)
  for (void* module : modules_) (void)FreeLibrary(static_cast<HMODULE>(module));  // held, so loaded
#endif
  modules_.clear();
}

}  // namespace wdapi
