// The one place that knows every backend: which of them serves the next driver connection.
#include "backend.h"
#include "virtual_bus.h"

#if defined(_WIN32)
#include "winusb_api.h"
#endif

namespace wdapi {

std::unique_ptr<Backend> MakeBackend() {
  if (virt::VirtualBackendWanted()) return MakeVirtualBackend();
#if defined(_WIN32)
  return MakeWinUsbBackend(WinUsbApiInUse());
#else
  return MakeLibusbBackend();
#endif
}

}  // namespace wdapi
