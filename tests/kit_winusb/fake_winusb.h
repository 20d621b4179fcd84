// A stand-in for the Windows calls of the kit's WinUSB backend (WinUsbApi), answering from the
// kit's own model of the PELCOR-Z unit, as umockdev's emulated devices do for the libusb backend.
// Wine implements no WinUSB and no test machine has a unit; everything above the table is the
// kit's real code, the message-only window and its notices included: a plug or an unplug here
// sends the window the WM_DEVICECHANGE notice that Windows sends.
//
// The fake units' interface paths look like Windows' own ("\\?\usb#vid_1209&pid_0020#...#{guid}").
// A unit answers each write on pipe 0x02 through its model; the reply is what the next read on 0x83
// returns, and a read waits for it for the pipe's PIPE_TRANSFER_TIMEOUT (ERROR_SEM_TIMEOUT), until
// WinUsb_AbortPipe (ERROR_OPERATION_ABORTED) or until the unit is pulled (ERROR_BAD_COMMAND, as
// WinUSB answers for a device that has gone). Pipe 0x81 never has data.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "virtual_unit.h"
#include "winusb_api.h"

namespace kit_winusb_test {

class FakeWinUsb {
 public:
  // The one fake of the process: the table's members are plain functions that reach it.
  static FakeWinUsb& Get();
  const wdapi::WinUsbApi& Api() const { return api_; }

  // Forgets every unit and every record, for the next test. No driver connection may be open.
  void Reset();

  // Plugs a unit in, with a path of its own; returns its number. The window registered for notices
  // (if any) hears of it before this returns.
  int Plug(uint16_t vendor_id, uint16_t product_id, uint8_t unit_id);
  // Pulls the unit out: a read waiting on it ends, every later call on its handles fails, and the
  // window hears of it before this returns.
  void Unplug(int unit);
  // The next CreateFileW on a unit fails with `error` (e.g. ERROR_ACCESS_DENIED: another program has it).
  void FailNextOpen(DWORD error);
  // The next WinUsb_Initialize fails with `error`.
  void FailNextInitialize(DWORD error);

  // What the units have seen.
  std::vector<std::vector<uint8_t>> Commands(int unit) const;
  int Resets(int unit, UCHAR pipe) const;
  // Every PIPE_TRANSFER_TIMEOUT set on a pipe of the unit, in order.
  std::vector<ULONG> TimeoutPolicies(int unit, UCHAR pipe) const;
  // Waits until a read is waiting on the unit's pipe.
  bool WaitForWaitingRead(int unit, UCHAR pipe, std::chrono::milliseconds deadline) const;

  // What the backend holds: device files and interface handles open, device lists not destroyed,
  // notification registrations not undone.
  int OpenFiles() const;
  int OpenInterfaces() const;
  int OpenDeviceLists() const;
  int Registrations() const;
  // The interface class that the backend enumerated and registered for, last.
  GUID EnumeratedGuid() const;
  GUID RegisteredGuid() const;
  // The thread that registered the window (the backend's window thread).
  DWORD RegisteringThread() const;

 private:
  struct Unit {
    Unit(std::wstring p, uint8_t unit_id)
        : path(std::move(p)),
          model(unit_id, {1000.0, 1000.0, 1000.0}),
          epoch(std::chrono::steady_clock::now()) {}
    std::wstring path;
    wdapi::virt::VirtualUnit model;
    std::chrono::steady_clock::time_point epoch;
    bool plugged = true;
    std::vector<std::vector<uint8_t>> commands;
    std::map<UCHAR, int> resets;
    std::map<UCHAR, std::vector<ULONG>> timeouts;
  };
  struct Interface {
    int unit;
    std::map<UCHAR, ULONG> timeout_ms;  // PIPE_TRANSFER_TIMEOUT; 0 or absent: no limit
    std::map<UCHAR, int> aborts;        // counts WinUsb_AbortPipe, so that a waiting read sees one
    std::map<UCHAR, int> waiting;       // reads waiting now
  };

  FakeWinUsb();
  void Notify(WPARAM event, const std::wstring& path);
  Interface* FindInterfaceLocked(WINUSB_INTERFACE_HANDLE handle);

  static HDEVINFO WINAPI GetClassDevs(const GUID*, PCWSTR, HWND, DWORD);
  static BOOL WINAPI EnumInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD,
                                    PSP_DEVICE_INTERFACE_DATA);
  static BOOL WINAPI GetDetail(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD,
                               PDWORD, PSP_DEVINFO_DATA);
  static BOOL WINAPI DestroyList(HDEVINFO);
  static HDEVNOTIFY WINAPI RegisterNotification(HANDLE, LPVOID, DWORD);
  static BOOL WINAPI UnregisterNotification(HDEVNOTIFY);
  static HANDLE WINAPI CreateFile(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  static BOOL WINAPI CloseFile(HANDLE);
  static BOOL WINAPI Initialize(HANDLE, PWINUSB_INTERFACE_HANDLE);
  static BOOL WINAPI Free(WINUSB_INTERFACE_HANDLE);
  static BOOL WINAPI SetPipePolicy(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID);
  static BOOL WINAPI ReadPipe(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED);
  static BOOL WINAPI WritePipe(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED);
  static BOOL WINAPI ResetPipe(WINUSB_INTERFACE_HANDLE, UCHAR);
  static BOOL WINAPI AbortPipe(WINUSB_INTERFACE_HANDLE, UCHAR);

  wdapi::WinUsbApi api_{};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::unique_ptr<Unit>> units_;
  std::map<uintptr_t, int> files_;  // open device files: handle value -> unit
  uintptr_t next_file_ = 0x4000;
  std::map<uintptr_t, std::unique_ptr<Interface>> interfaces_;
  uintptr_t next_interface_ = 0x8000;
  std::map<uintptr_t, std::vector<std::wstring>> lists_;  // open device lists: their paths
  uintptr_t next_list_ = 0xC000;
  HWND window_ = nullptr;  // registered for notices
  int registrations_ = 0;
  GUID enumerated_{};
  GUID registered_{};
  DWORD registering_thread_ = 0;
  DWORD fail_open_ = 0;
  DWORD fail_initialize_ = 0;
};

}  // namespace kit_winusb_test
