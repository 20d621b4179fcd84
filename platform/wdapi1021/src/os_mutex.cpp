// The kit's plain mutex. The handle is the lock's address: the caller owns the lock's lifetime
// from OsMutexCreate to OsMutexClose, so there is no stale-handle case to guard against.
#include <mutex>
#include <new>

#include "wdapi1021.h"

namespace {
std::mutex* AsMutex(OsMutex lock) {
  return reinterpret_cast<std::mutex*>(lock);
}
}  // namespace

extern "C" {

WDAPI_EXPORT uint32_t OsMutexCreate(OsMutex* lock) {
  if (lock == nullptr) return WDU_E_INVALID_ARGUMENT;
  *lock = 0;
  auto* m = new (std::nothrow) std::mutex;
  if (m == nullptr) return WDU_E_RESOURCES;
  *lock = reinterpret_cast<OsMutex>(m);
  return WDU_OK;
}

WDAPI_EXPORT void OsMutexLock(OsMutex lock) {
  if (lock != 0) AsMutex(lock)->lock();
}

WDAPI_EXPORT void OsMutexUnlock(OsMutex lock) {
  if (lock != 0) AsMutex(lock)->unlock();
}

WDAPI_EXPORT void OsMutexClose(OsMutex lock) {
  delete AsMutex(lock);
}

}  // extern "C"
