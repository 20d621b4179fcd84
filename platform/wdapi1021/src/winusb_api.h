// The Windows calls of the WinUSB backend, gathered in one table, so that a test can answer them in
// place of the system: wine implements SetupAPI and window messages but not WinUSB, and no test
// machine has a unit. Every member has the signature of the Windows function of its name.
#pragma once

#include <windows.h>

#include <setupapi.h>
#include <winusb.h>

#include <memory>

#include "backend.h"

// "A device which does not exist was specified": what WinUSB answers on a unit that has gone.
// Missing from mingw-w64's winerror.h.
#ifndef ERROR_NO_SUCH_DEVICE
#define ERROR_NO_SUCH_DEVICE 433L
#endif

namespace wdapi {

struct WinUsbApi {
  // Enumeration of the units' device interface (SetupAPI).
  HDEVINFO(WINAPI* SetupDiGetClassDevsW)(const GUID*, PCWSTR, HWND, DWORD);
  BOOL(WINAPI* SetupDiEnumDeviceInterfaces)
  (HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA);
  BOOL(WINAPI* SetupDiGetDeviceInterfaceDetailW)
  (HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD, PDWORD, PSP_DEVINFO_DATA);
  BOOL(WINAPI* SetupDiDestroyDeviceInfoList)(HDEVINFO);
  // Arrival and removal notices for a window (user32).
  HDEVNOTIFY(WINAPI* RegisterDeviceNotificationW)(HANDLE, LPVOID, DWORD);
  BOOL(WINAPI* UnregisterDeviceNotification)(HDEVNOTIFY);
  // The device file (kernel32).
  HANDLE(WINAPI* CreateFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* CloseHandle)(HANDLE);
  BOOL(WINAPI* CancelIoEx)(HANDLE, LPOVERLAPPED);
  // WinUSB (winusb.dll).
  BOOL(WINAPI* WinUsb_Initialize)(HANDLE, PWINUSB_INTERFACE_HANDLE);
  BOOL(WINAPI* WinUsb_Free)(WINUSB_INTERFACE_HANDLE);
  BOOL(WINAPI* WinUsb_QueryInterfaceSettings)(WINUSB_INTERFACE_HANDLE, UCHAR, PUSB_INTERFACE_DESCRIPTOR);
  BOOL(WINAPI* WinUsb_QueryPipe)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, PWINUSB_PIPE_INFORMATION);
  BOOL(WINAPI* WinUsb_SetPipePolicy)(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID);
  BOOL(WINAPI* WinUsb_ReadPipe)(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED);
  BOOL(WINAPI* WinUsb_WritePipe)(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED);
  BOOL(WINAPI* WinUsb_GetOverlappedResult)(WINUSB_INTERFACE_HANDLE, LPOVERLAPPED, LPDWORD, BOOL);
  BOOL(WINAPI* WinUsb_ResetPipe)(WINUSB_INTERFACE_HANDLE, UCHAR);
  BOOL(WINAPI* WinUsb_AbortPipe)(WINUSB_INTERFACE_HANDLE, UCHAR);
};

// The system's functions, winusb.dll loaded from the system folder at the first call. Null when
// winusb.dll or one of its functions is missing.
const WinUsbApi* SystemWinUsbApi();

// The table that the WinUSB backend of the next WDU_Init uses: `api`, or the system's when null.
// For tests; the table must outlive every driver connection and device opened through it.
void UseWinUsbApi(const WinUsbApi* api);

// The table chosen by UseWinUsbApi, else the system's (null without WinUSB).
const WinUsbApi* WinUsbApiInUse();

// The backend over `api`: units found by the device interface that the INF registers
// (winusb_interface.h), opened with CreateFile and WinUsb_Initialize. With a null `api` (no
// WinUSB on this system) its Start fails with WDU_E_BACKEND.
std::unique_ptr<Backend> MakeWinUsbBackend(const WinUsbApi* api);

}  // namespace wdapi
