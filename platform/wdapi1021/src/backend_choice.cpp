// The one place that knows both backends: which of them serves the next driver connection.
#include "backend.h"
#include "virtual_bus.h"

namespace wdapi {

std::unique_ptr<Backend> MakeBackend() {
  return virt::VirtualBackendWanted() ? MakeVirtualBackend() : MakeUsbBackend();
}

}  // namespace wdapi
