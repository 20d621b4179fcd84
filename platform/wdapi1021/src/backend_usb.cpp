// Placeholder until the libusb backend lands: no USB backend, so WDU_Init without virtual units fails.
#include "backend.h"

namespace wdapi {
std::unique_ptr<Backend> MakeUsbBackend() { return nullptr; }
}  // namespace wdapi
