// A stand-in for the Windows calls of the kit's WinUSB backend (WinUsbApi), answering from the
// kit's own model of the PELCOR-Z unit, as umockdev's emulated devices do for the libusb backend.
// Wine implements no WinUSB and no test machine has a unit; everything above the table is the
// kit's real code, the message-only window and its notices included: a plug, an unplug or a
// removal request here sends the window the WM_DEVICECHANGE notices that Windows sends.
//
// What it keeps of WinUSB's documented behaviour, because each is a way a backend goes wrong:
//  - Pipe policies: every policy of a bulk IN pipe is accepted and remembered. With the defaults
//    (ALLOW_PARTIAL_READS on, AUTO_FLUSH off) the part of a reply beyond the read's length is kept
//    and handed back at the start of the next read; with AUTO_FLUSH on it is dropped; with
//    ALLOW_PARTIAL_READS off the read fails (ERROR_GEN_FAILURE) and the pipe is halted, as an
//    overrun halts it on the bus, until WinUsb_ResetPipe. PIPE_TRANSFER_TIMEOUT 0 (the default) is
//    no limit: a read without a reply waits until it is aborted, cancelled or the unit is pulled.
//  - Overlapped calls: a read with an OVERLAPPED returns ERROR_IO_PENDING and completes later,
//    signalling its event; CancelIoEx ends it with ERROR_OPERATION_ABORTED, and
//    WinUsb_GetOverlappedResult collects it. A read without one blocks the caller.
//  - Removal: a read waiting when its unit is pulled ends with ERROR_OPERATION_ABORTED; calls
//    after that fail with the unit's "gone" error (ERROR_BAD_COMMAND unless a test picks another).
//  - A handle registered for notices (DBT_DEVTYP_HANDLE) hears a removal request; the device can
//    only be removed once every file on it is closed, else the request fails.
//
// The fake units' interface paths look like Windows' own ("\\?\usb#vid_1209&pid_0020#...#{guid}").
// A unit answers each write on pipe 0x02 through its model; the reply is what the next read on
// 0x83 returns. Pipe 0x81 never has data.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

  // The unit's own endpoints: 0x02 bulk OUT, 0x83 and 0x81 bulk IN, 512-byte packets.
  static std::vector<WINUSB_PIPE_INFORMATION> UnitPipes();

  // Plugs a unit in, with a path of its own; returns its number. The window registered for notices
  // (if any) hears of it before this returns. `pipes`: the endpoints its interface reports.
  int Plug(uint16_t vendor_id, uint16_t product_id, uint8_t unit_id,
           std::vector<WINUSB_PIPE_INFORMATION> pipes = UnitPipes());
  // Pulls the unit out: a read waiting on it ends, every later call on its handles fails with
  // `gone_error`, and the windows registered for its handles and for the interface hear of it
  // before this returns.
  void Unplug(int unit, DWORD gone_error = ERROR_BAD_COMMAND);
  // Plugs a pulled unit in again, at the same place: the same interface path, as Windows names it.
  void Replug(int unit);
  // Another program holds the unit open: CreateFileW on it fails with ERROR_ACCESS_DENIED until
  // Release. No notice comes either way, as on Windows.
  void Hold(int unit);
  void Release(int unit);
  // The next WinUsb_Initialize fails with `error`.
  void FailNextInitialize(DWORD error);
  // The next transfer on the unit's pipe fails with `error` (a write or read that finds it ends
  // with it; ERROR_GEN_FAILURE also halts the pipe until it is reset).
  void FailNextTransfer(int unit, UCHAR pipe, DWORD error);
  // The next read on the unit starts only once its pipe has been aborted (WinUsb_AbortPipe): a
  // read that the caller started before a close but that reaches WinUSB after it.
  void DelayNextReadPastAbort(int unit);
  // The next SetupDiDestroyDeviceInfoList pulls the unit out first: it leaves between the
  // listing and the use of the list.
  void UnplugAfterNextListing(int unit);
  // Device Manager disables the unit (or updates or uninstalls its driver): the windows registered
  // for its handles hear DBT_DEVICEQUERYREMOVE. When every file on the unit is closed then and no
  // other program vetoes, the unit is removed (as Unplug) and this returns true; otherwise they
  // hear DBT_DEVICEQUERYREMOVEFAILED, the unit stays, and this returns false.
  bool RequestRemoval(int unit, bool vetoed_elsewhere = false);

  // What the units have seen.
  std::vector<std::vector<uint8_t>> Commands(int unit) const;
  int Resets(int unit, UCHAR pipe) const;
  // Waits until a read is waiting on the unit's pipe.
  bool WaitForWaitingRead(int unit, UCHAR pipe, std::chrono::milliseconds deadline) const;

  // What the backend holds: device files and interface handles open, device lists not destroyed,
  // notification registrations not undone (for the interface class and for handles).
  int OpenFiles() const;
  int OpenFilesOn(int unit) const;
  int OpenInterfaces() const;
  int OpenDeviceLists() const;
  int Registrations() const;
  int HandleRegistrations() const;
  // The interface class that the backend enumerated and registered for, last.
  GUID EnumeratedGuid() const;
  GUID RegisteredGuid() const;
  // The thread that registered the window (the backend's window thread).
  std::thread::id RegisteringThread() const;

 private:
  struct Unit {
    Unit(std::wstring p, uint8_t unit_id, std::vector<WINUSB_PIPE_INFORMATION> endpoints)
        : path(std::move(p)),
          model(unit_id, {0.0, 0.0, 0.0}),  // no input: replies that do not depend on time
          epoch(std::chrono::steady_clock::now()),
          pipes(std::move(endpoints)) {}
    std::wstring path;
    wdapi::virt::VirtualUnit model;
    std::chrono::steady_clock::time_point epoch;
    std::vector<WINUSB_PIPE_INFORMATION> pipes;
    bool plugged = true;
    DWORD gone_error = 0;  // what calls fail with once it is unplugged
    bool held = false;
    bool delay_read_past_abort = false;
    std::map<UCHAR, DWORD> fail_next;
    std::map<UCHAR, bool> halted;
    std::vector<std::vector<uint8_t>> commands;
    std::map<UCHAR, int> resets;
  };
  struct PipeState {
    ULONG timeout_ms = 0;  // PIPE_TRANSFER_TIMEOUT; 0: no limit
    bool allow_partial_reads = true;
    bool auto_flush = false;
    std::vector<uint8_t> surplus;  // what the last over-long read left for the next one
    int aborts = 0;                // counts WinUsb_AbortPipe, so that a waiting read sees one
    int waiting = 0;               // reads waiting now
  };
  struct Interface {
    int unit;
    uintptr_t file;
    std::map<UCHAR, PipeState> pipes;
  };
  struct Pending {  // an overlapped read not yet completed
    uintptr_t file;
    LPOVERLAPPED overlapped;
    bool cancelled = false;
  };
  struct HandleRegistration {
    HWND window;
    uintptr_t file;
  };

  FakeWinUsb();
  void Notify(WPARAM event, const std::wstring& path);
  void NotifyHandles(int unit, WPARAM event);
  Interface* FindInterfaceLocked(WINUSB_INTERFACE_HANDLE handle);
  // The check every call on a pipe makes first; 0 when the call may go on.
  DWORD PipeFaultLocked(Unit& unit, UCHAR pipe);
  // One read, blocking with mutex_ held in `lock`; `pending` is the overlapped request, if any.
  DWORD ReadLocked(std::unique_lock<std::mutex>& lock, Interface& usb, UCHAR pipe, PUCHAR buffer,
                   ULONG length, ULONG* moved, const Pending* pending);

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
  static BOOL WINAPI CancelIo(HANDLE, LPOVERLAPPED);
  static BOOL WINAPI Initialize(HANDLE, PWINUSB_INTERFACE_HANDLE);
  static BOOL WINAPI Free(WINUSB_INTERFACE_HANDLE);
  static BOOL WINAPI QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE, UCHAR, PUSB_INTERFACE_DESCRIPTOR);
  static BOOL WINAPI QueryPipe(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, PWINUSB_PIPE_INFORMATION);
  static BOOL WINAPI SetPipePolicy(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID);
  static BOOL WINAPI ReadPipe(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED);
  static BOOL WINAPI WritePipe(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED);
  static BOOL WINAPI GetOverlappedResult(WINUSB_INTERFACE_HANDLE, LPOVERLAPPED, LPDWORD, BOOL);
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
  std::vector<std::unique_ptr<Pending>> pending_;
  HWND window_ = nullptr;  // registered for the interface class's notices
  int registrations_ = 0;
  std::map<uintptr_t, HandleRegistration> handle_registrations_;
  uintptr_t next_registration_ = 0x5100;
  GUID enumerated_{};
  GUID registered_{};
  std::thread::id registering_thread_;
  DWORD fail_initialize_ = 0;
  int unplug_after_listing_ = -1;
};

}  // namespace kit_winusb_test
