#include "winusb_api.h"

#include <atomic>
#include <mutex>

namespace wdapi {
namespace {

std::atomic<const WinUsbApi*> g_override{nullptr};

template <typename Fn>
bool Resolve(HMODULE module, const char* name, Fn* fn) {
  // GetProcAddress gives a generic function pointer; the table's member fixes the real type.
  *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return *fn != nullptr;
}

}  // namespace

const WinUsbApi* SystemWinUsbApi() {
  static WinUsbApi api{};
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [] {
    api.SetupDiGetClassDevsW = &::SetupDiGetClassDevsW;
    api.SetupDiEnumDeviceInterfaces = &::SetupDiEnumDeviceInterfaces;
    api.SetupDiGetDeviceInterfaceDetailW = &::SetupDiGetDeviceInterfaceDetailW;
    api.SetupDiDestroyDeviceInfoList = &::SetupDiDestroyDeviceInfoList;
    api.RegisterDeviceNotificationW = &::RegisterDeviceNotificationW;
    api.UnregisterDeviceNotification = &::UnregisterDeviceNotification;
    api.CreateFileW = &::CreateFileW;
    api.CloseHandle = &::CloseHandle;
    api.CancelIoEx = &::CancelIoEx;
    // Loaded at run time, from the system folder only: the kit itself then loads on a system
    // without WinUSB (and serves virtual units there), and no winusb.dll planted elsewhere is used.
    const HMODULE winusb = LoadLibraryExW(L"winusb.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    loaded = winusb != nullptr && Resolve(winusb, "WinUsb_Initialize", &api.WinUsb_Initialize) &&
             Resolve(winusb, "WinUsb_Free", &api.WinUsb_Free) &&
             Resolve(winusb, "WinUsb_QueryInterfaceSettings", &api.WinUsb_QueryInterfaceSettings) &&
             Resolve(winusb, "WinUsb_QueryPipe", &api.WinUsb_QueryPipe) &&
             Resolve(winusb, "WinUsb_SetPipePolicy", &api.WinUsb_SetPipePolicy) &&
             Resolve(winusb, "WinUsb_ReadPipe", &api.WinUsb_ReadPipe) &&
             Resolve(winusb, "WinUsb_WritePipe", &api.WinUsb_WritePipe) &&
             Resolve(winusb, "WinUsb_GetOverlappedResult", &api.WinUsb_GetOverlappedResult) &&
             Resolve(winusb, "WinUsb_ResetPipe", &api.WinUsb_ResetPipe) &&
             Resolve(winusb, "WinUsb_AbortPipe", &api.WinUsb_AbortPipe);
  });
  return loaded ? &api : nullptr;
}

void UseWinUsbApi(const WinUsbApi* api) {
  g_override.store(api);
}

const WinUsbApi* WinUsbApiInUse() {
  const WinUsbApi* api = g_override.load();
  return api != nullptr ? api : SystemWinUsbApi();
}

}  // namespace wdapi
