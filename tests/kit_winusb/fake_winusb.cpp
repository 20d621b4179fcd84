/*
 * Stands in for the Windows setup, notification, file and WinUSB calls the kit makes. The
 * constructor fills api_ with static functions, each of which reaches the single instance through
 * Get and works under its one mutex. Tests add units with Plug, which also sends an arrival notice
 * to the registered window, and steer them with calls such as Unplug, Hold and the FailNext and
 * Delay setters. Files map to unit indexes, interfaces map to files, and each interface keeps
 * per-pipe state for timeouts, partial reads, surplus bytes, aborts and waiting reads. Writes on
 * 0x02 feed a unit's model; reads wait on changed_, and an overlapped read finishes on a detached
 * thread that fills its OVERLAPPED and signals its event.
 */
#include "fake_winusb.h"

#include <dbt.h>
#include <winusbio.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <span>
#include <thread>

namespace kit_winusb_test {

namespace {

// The only pipe WritePipe accepts; a write to any other pipe is refused as an invalid handle.
constexpr UCHAR kPipeCommand = 0x02;
// Reads on this pipe wait for the model's reply. A read on another IN pipe ends only by timeout, a
// queued fault, an abort, a cancel or an unplug.
constexpr UCHAR kPipeReply = 0x83;
// The single handle returned for the interface-class registration; each handle registration gets a
// counted id instead.
const HDEVNOTIFY kRegistration = reinterpret_cast<HDEVNOTIFY>(uintptr_t{0x5000});

// Handles are counters cast to pointer types; this recovers the counter that keys the maps.
template <typename T>
uintptr_t Value(T handle) {
  return reinterpret_cast<uintptr_t>(handle);
}

// Sets the thread's last error and returns FALSE, the way the real calls report failure.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HDEVNOTIFY FailRegistration(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Where the fake keeps an overlapped call's outcome until WinUsb_GetOverlappedResult collects it.
void Complete(LPOVERLAPPED overlapped, DWORD error, ULONG moved) {
  // Internal holds the error code, ERROR_IO_PENDING while the read is running, and InternalHigh
  // holds the bytes moved.
  overlapped->Internal = error;
  overlapped->InternalHigh = moved;
}

}  // namespace

FakeWinUsb& FakeWinUsb::Get() {
  static FakeWinUsb* fake = new FakeWinUsb;  // never destroyed: a kit thread may call it at exit
  return *fake;
}

// Every entry is a static member, which cannot receive this, so each one calls Get.
FakeWinUsb::FakeWinUsb() {
  api_.SetupDiGetClassDevsW = &GetClassDevs;
  api_.SetupDiEnumDeviceInterfaces = &EnumInterfaces;
  api_.SetupDiGetDeviceInterfaceDetailW = &GetDetail;
  api_.SetupDiDestroyDeviceInfoList = &DestroyList;
  api_.RegisterDeviceNotificationW = &RegisterNotification;
  api_.UnregisterDeviceNotification = &UnregisterNotification;
  api_.CreateFileW = &CreateFile;
  api_.CloseHandle = &CloseFile;
  api_.CancelIoEx = &CancelIo;
  api_.WinUsb_Initialize = &Initialize;
  api_.WinUsb_Free = &Free;
  api_.WinUsb_QueryInterfaceSettings = &QueryInterfaceSettings;
  api_.WinUsb_QueryPipe = &QueryPipe;
  api_.WinUsb_SetPipePolicy = &SetPipePolicy;
  api_.WinUsb_ReadPipe = &ReadPipe;
  api_.WinUsb_WritePipe = &WritePipe;
  api_.WinUsb_GetOverlappedResult = &GetOverlappedResult;
  api_.WinUsb_ResetPipe = &ResetPipe;
  api_.WinUsb_AbortPipe = &AbortPipe;
}

// Lists the pipes as 0x02, 0x83, 0x81, all bulk with 512-byte packets; QueryPipe reports them by
// index in this order.
std::vector<WINUSB_PIPE_INFORMATION> FakeWinUsb::UnitPipes() {
  return {
      {UsbdPipeTypeBulk, 0x02, 512, 0}, {UsbdPipeTypeBulk, 0x83, 512, 0}, {UsbdPipeTypeBulk, 0x81, 512, 0}};
}

// Clears everything a test could leave behind but keeps the id counters such as next_list_ and
// next_file_, so a handle from an earlier test never matches a new one.
void FakeWinUsb::Reset() {
  std::lock_guard lock(mutex_);
  units_.clear();
  files_.clear();
  interfaces_.clear();
  lists_.clear();
  pending_.clear();
  window_ = nullptr;
  registrations_ = 0;
  handle_registrations_.clear();
  enumerated_ = registered_ = GUID{};
  registering_thread_ = {};
  fail_initialize_ = 0;
  unplug_after_listing_ = -1;
}

// Paths are numbered by position in units_, e.g. the third unit gets pelcor002, so paths stay
// distinct even when units share ids. The arrival notice is sent without the lock because the
// window may call back in. The returned index is what the other calls take.
int FakeWinUsb::Plug(uint16_t vendor_id, uint16_t product_id, uint8_t unit_id,
                     std::vector<WINUSB_PIPE_INFORMATION> pipes) {
  std::wstring path;
  {
    std::lock_guard lock(mutex_);
    wchar_t text[128];
    std::swprintf(text, std::size(text), L"\\\\?\\usb#vid_%04x&pid_%04x#pelcor%03zu#{fake}", vendor_id,
                  product_id, units_.size());
    auto unit = std::make_unique<Unit>(text, unit_id, std::move(pipes));
    path = unit->path;
    units_.push_back(std::move(unit));
  }
  Notify(DBT_DEVICEARRIVAL, path);
  std::lock_guard lock(mutex_);
  return static_cast<int>(units_.size()) - 1;
}

// The unit stays in units_, so its index stays valid, and later calls on it fail with gone_error.
// The notify wakes waiting reads so they end with ERROR_OPERATION_ABORTED. Handle registrations
// hear the removal before the interface-class window does.
void FakeWinUsb::Unplug(int unit, DWORD gone_error) {
  std::wstring path;
  {
    std::lock_guard lock(mutex_);
    Unit& u = *units_.at(static_cast<size_t>(unit));
    u.plugged = false;
    u.gone_error = gone_error;
    path = u.path;
  }
  changed_.notify_all();
  NotifyHandles(unit, DBT_DEVICEREMOVECOMPLETE);
  Notify(DBT_DEVICEREMOVECOMPLETE, path);
}

// Clears any stalls so the unit returns with no halted pipe; gone_error stays set but is only read
// while the unit is unplugged.
void FakeWinUsb::Replug(int unit) {
  std::wstring path;
  {
    std::lock_guard lock(mutex_);
    Unit& u = *units_.at(static_cast<size_t>(unit));
    u.plugged = true;
    u.halted.clear();
    path = u.path;
  }
  Notify(DBT_DEVICEARRIVAL, path);
}

// Sent, not posted, as Windows does for these notices: the window has handled it when this returns.
// Without the lock: the window's thread may call into the fake meanwhile.
void FakeWinUsb::Notify(WPARAM event, const std::wstring& path) {
  HWND window = nullptr;
  GUID registered{};
  {
    std::lock_guard lock(mutex_);
    window = window_;
    registered = registered_;
  }
  if (window == nullptr) return;
  // The name is stored inline after the fixed fields, so the notice is sized to hold the path and
  // its NUL. A 40-character path adds 41 wide characters after dbcc_name's offset.
  const size_t size =
      offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(wchar_t);
  std::vector<std::byte> storage(size);
  auto* notice = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
  notice->dbcc_size = static_cast<DWORD>(size);
  notice->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  // Carries the class the window registered for, the same for every unit.
  notice->dbcc_classguid = registered;
  std::wmemcpy(notice->dbcc_name, path.c_str(), path.size() + 1);
  (void)SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(notice));
}

// Every registration made for a file on the unit hears `event`, open files and closed ones alike:
// a registration outlives the handle it was made for until it is undone.
void FakeWinUsb::NotifyHandles(int unit, WPARAM event) {
  // Targets are copied out under the lock and sent after it is released, since a window's handler
  // may call into the fake.
  std::vector<std::pair<uintptr_t, HandleRegistration>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, registration] : handle_registrations_) {
      const auto file = files_.find(registration.file);
      // A closed file's unit is remembered by the registration's file value alone: it never reopens.
      if (file == files_.end() || file->second == unit) targets.emplace_back(id, registration);
    }
  }
  for (const auto& [id, registration] : targets) {
    DEV_BROADCAST_HANDLE notice{};
    notice.dbch_size = sizeof notice;
    notice.dbch_devicetype = DBT_DEVTYP_HANDLE;
    notice.dbch_handle = reinterpret_cast<HANDLE>(registration.file);
    notice.dbch_hdevnotify = reinterpret_cast<HDEVNOTIFY>(id);
    (void)SendMessageW(registration.window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&notice));
  }
}

// A held unit refuses CreateFile with ERROR_ACCESS_DENIED; files already open on it stay usable.
void FakeWinUsb::Hold(int unit) {
  std::lock_guard lock(mutex_);
  units_.at(static_cast<size_t>(unit))->held = true;
}

void FakeWinUsb::Release(int unit) {
  std::lock_guard lock(mutex_);
  units_.at(static_cast<size_t>(unit))->held = false;
}

// Only the next WinUsb_Initialize fails; 0 means no failure is pending.
void FakeWinUsb::FailNextInitialize(DWORD error) {
  std::lock_guard lock(mutex_);
  fail_initialize_ = error;
}

// Keyed by pipe and used once by PipeFaultLocked. The notify wakes a read already waiting on that
// pipe, so it takes the fault at once.
void FakeWinUsb::FailNextTransfer(int unit, UCHAR pipe, DWORD error) {
  {
    std::lock_guard lock(mutex_);
    units_.at(static_cast<size_t>(unit))->fail_next[pipe] = error;
  }
  changed_.notify_all();
}

// The next ReadPipe on this unit, on whatever pipe, waits until that pipe is aborted before going
// on, and counts as a waiting read meanwhile.
void FakeWinUsb::DelayNextReadPastAbort(int unit) {
  std::lock_guard lock(mutex_);
  units_.at(static_cast<size_t>(unit))->delay_read_past_abort = true;
}

// One shot: the next SetupDiDestroyDeviceInfoList unplugs the unit after freeing the list, so a
// path that was just listed no longer opens.
void FakeWinUsb::UnplugAfterNextListing(int unit) {
  std::lock_guard lock(mutex_);
  unplug_after_listing_ = unit;
}

// Returns true only when the removal went ahead, meaning nothing vetoed it and no file on the unit
// was still open after the query. Registrations hear QUERYREMOVE, then either QUERYREMOVEFAILED or
// the removal itself, after which calls fail with ERROR_NO_SUCH_DEVICE.
bool FakeWinUsb::RequestRemoval(int unit, bool vetoed_elsewhere) {
  // Only a file with a registration can be told; the others simply keep the device.
  NotifyHandles(unit, DBT_DEVICEQUERYREMOVE);
  if (vetoed_elsewhere || OpenFilesOn(unit) > 0) {
    NotifyHandles(unit, DBT_DEVICEQUERYREMOVEFAILED);
    return false;
  }
  Unplug(unit, ERROR_NO_SUCH_DEVICE);
  return true;
}

std::vector<std::vector<uint8_t>> FakeWinUsb::Commands(int unit) const {
  std::lock_guard lock(mutex_);
  return units_.at(static_cast<size_t>(unit))->commands;
}

// 0 for a pipe that was never reset.
int FakeWinUsb::Resets(int unit, UCHAR pipe) const {
  std::lock_guard lock(mutex_);
  const auto& resets = units_.at(static_cast<size_t>(unit))->resets;
  const auto it = resets.find(pipe);
  return it == resets.end() ? 0 : it->second;
}

// Looks through every open interface on the unit, so a read waiting through any of them counts.
// waiting is raised by ReadLocked and by the delayed read in ReadPipe.
bool FakeWinUsb::WaitForWaitingRead(int unit, UCHAR pipe, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    for (const auto& [handle, usb] : interfaces_) {
      const auto it = usb->pipes.find(pipe);
      if (usb->unit == unit && it != usb->pipes.end() && it->second.waiting > 0) return true;
    }
    return false;
  });
}

int FakeWinUsb::OpenFiles() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(files_.size());
}

// Closed files leave files_, so only files still open on the unit are counted.
int FakeWinUsb::OpenFilesOn(int unit) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(
      std::count_if(files_.begin(), files_.end(), [unit](const auto& file) { return file.second == unit; }));
}

int FakeWinUsb::OpenInterfaces() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(interfaces_.size());
}

int FakeWinUsb::OpenDeviceLists() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(lists_.size());
}

int FakeWinUsb::Registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

int FakeWinUsb::HandleRegistrations() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(handle_registrations_.size());
}

GUID FakeWinUsb::EnumeratedGuid() const {
  std::lock_guard lock(mutex_);
  return enumerated_;
}

GUID FakeWinUsb::RegisteredGuid() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

std::thread::id FakeWinUsb::RegisteringThread() const {
  std::lock_guard lock(mutex_);
  return registering_thread_;
}

// Null for an unknown or freed handle. Interfaces are held by unique_ptr, so the pointer stays
// valid while the interface lives.
FakeWinUsb::Interface* FakeWinUsb::FindInterfaceLocked(WINUSB_INTERFACE_HANDLE handle) {
  const auto it = interfaces_.find(Value(handle));
  return it == interfaces_.end() ? nullptr : it->second.get();
}

// Decides what a transfer on the pipe meets, in this order. An unplugged unit gives gone_error. A
// queued one-shot error is taken, and ERROR_GEN_FAILURE also halts the pipe until ResetPipe.
// Otherwise a halted pipe gives ERROR_GEN_FAILURE, and 0 lets the transfer go on.
DWORD FakeWinUsb::PipeFaultLocked(Unit& unit, UCHAR pipe) {
  if (!unit.plugged) return unit.gone_error;
  const auto next = unit.fail_next.find(pipe);
  if (next != unit.fail_next.end()) {
    const DWORD error = next->second;
    unit.fail_next.erase(next);
    if (error == ERROR_GEN_FAILURE) unit.halted[pipe] = true;  // a stall
    return error;
  }
  return unit.halted[pipe] ? ERROR_GEN_FAILURE : 0;
}

// Snapshots the paths of the units plugged at call time; later plugs and unplugs do not change
// this list. The GUID is recorded but not checked.
HDEVINFO WINAPI FakeWinUsb::GetClassDevs(const GUID* guid, PCWSTR, HWND, DWORD flags) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  if (guid == nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  f.enumerated_ = *guid;
  std::vector<std::wstring> present;
  for (const auto& unit : f.units_) {
    if (unit->plugged) present.push_back(unit->path);
  }
  const uintptr_t list = f.next_list_++;
  f.lists_.emplace(list, std::move(present));
  return reinterpret_cast<HDEVINFO>(list);
}

// Reserved carries the index so GetDetail can find the path again; the class GUID is echoed from
// the caller.
BOOL WINAPI FakeWinUsb::EnumInterfaces(HDEVINFO list, PSP_DEVINFO_DATA, const GUID* guid, DWORD index,
                                       PSP_DEVICE_INTERFACE_DATA data) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  const auto it = f.lists_.find(Value(list));
  if (it == f.lists_.end() || data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (index >= it->second.size()) return Fail(ERROR_NO_MORE_ITEMS);
  data->InterfaceClassGuid = *guid;
  data->Flags = SPINT_ACTIVE;
  data->Reserved = index;
  return TRUE;
}

// Follows the two-call pattern: a call without a large enough buffer fails with
// ERROR_INSUFFICIENT_BUFFER, and required is set in every case. needed is the DevicePath offset
// plus the path and its NUL in wide characters.
BOOL WINAPI FakeWinUsb::GetDetail(HDEVINFO list, PSP_DEVICE_INTERFACE_DATA data,
                                  PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                                  PSP_DEVINFO_DATA) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  const auto it = f.lists_.find(Value(list));
  if (it == f.lists_.end() || data == nullptr || data->Reserved >= it->second.size()) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const std::wstring& path = it->second[data->Reserved];
  const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                          (path.size() + 1) * sizeof(wchar_t));
  if (required != nullptr) *required = needed;
  if (detail == nullptr || size < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return Fail(ERROR_INVALID_USER_BUFFER);
  std::wmemcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  return TRUE;
}

// Swapping takes and clears the one-shot unplug in the same locked step. The unplug runs outside
// the lock, since Unplug takes the lock itself and sends notices.
BOOL WINAPI FakeWinUsb::DestroyList(HDEVINFO list) {
  FakeWinUsb& f = Get();
  int unplug = -1;
  {
    std::lock_guard lock(f.mutex_);
    if (f.lists_.erase(Value(list)) != 1) return Fail(ERROR_INVALID_HANDLE);
    std::swap(unplug, f.unplug_after_listing_);
  }
  if (unplug >= 0) f.Unplug(unplug);
  return TRUE;
}

// A handle filter needs a file that is open now and gets a new id each time. The interface-class
// filter is accepted only while no window is registered, so a second such registration fails until
// the first is undone.
HDEVNOTIFY WINAPI FakeWinUsb::RegisterNotification(HANDLE recipient, LPVOID filter, DWORD flags) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
  if (flags != DEVICE_NOTIFY_WINDOW_HANDLE || header == nullptr) {
    return FailRegistration(ERROR_INVALID_PARAMETER);
  }
  if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
    const auto* wanted = static_cast<const DEV_BROADCAST_HANDLE*>(filter);
    if (!f.files_.contains(Value(wanted->dbch_handle))) return FailRegistration(ERROR_INVALID_HANDLE);
    const uintptr_t id = f.next_registration_++;
    f.handle_registrations_.emplace(
        id, HandleRegistration{static_cast<HWND>(recipient), Value(wanted->dbch_handle)});
    return reinterpret_cast<HDEVNOTIFY>(id);
  }
  const auto* wanted = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
  if (wanted->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE || f.window_ != nullptr) {
    return FailRegistration(ERROR_INVALID_PARAMETER);
  }
  f.window_ = static_cast<HWND>(recipient);
  f.registered_ = wanted->dbcc_classguid;
  f.registering_thread_ = std::this_thread::get_id();
  ++f.registrations_;
  return kRegistration;
}

BOOL WINAPI FakeWinUsb::UnregisterNotification(HDEVNOTIFY registration) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  // Handle registration ids are tried first; anything else must be the class registration while a
  // window holds it.
  if (f.handle_registrations_.erase(Value(registration)) == 1) return TRUE;
  if (registration != kRegistration || f.window_ == nullptr) return Fail(ERROR_INVALID_HANDLE);
  f.window_ = nullptr;
  --f.registrations_;
  return TRUE;
}

// Matches the exact path of a plugged unit, so the path of an unplugged unit gives
// ERROR_FILE_NOT_FOUND. Each open makes a new file id mapped to the unit's index, so one unit can
// have several open files.
HANDLE WINAPI FakeWinUsb::CreateFile(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                                     DWORD disposition, DWORD attributes, HANDLE) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  // What WinUSB needs of the file.
  if ((access & (GENERIC_READ | GENERIC_WRITE)) != (GENERIC_READ | GENERIC_WRITE) ||
      disposition != OPEN_EXISTING || (attributes & FILE_FLAG_OVERLAPPED) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  for (size_t i = 0; i < f.units_.size(); ++i) {
    if (f.units_[i]->plugged && f.units_[i]->path == path) {
      if (f.units_[i]->held) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
      const uintptr_t file = f.next_file_++;
      f.files_.emplace(file, static_cast<int>(i));
      return reinterpret_cast<HANDLE>(file);
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

BOOL WINAPI FakeWinUsb::CloseFile(HANDLE file) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  return f.files_.erase(Value(file)) == 1 ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

// Marks matching pending overlapped reads as cancelled, all of the file's reads when overlapped is
// null; each read's thread then ends with ERROR_OPERATION_ABORTED. Returns ERROR_NOT_FOUND when
// nothing matched.
BOOL WINAPI FakeWinUsb::CancelIo(HANDLE file, LPOVERLAPPED overlapped) {
  FakeWinUsb& f = Get();
  bool found = false;
  {
    std::lock_guard lock(f.mutex_);
    if (!f.files_.contains(Value(file))) return Fail(ERROR_INVALID_HANDLE);
    for (const auto& pending : f.pending_) {
      if (pending->file == Value(file) && (overlapped == nullptr || pending->overlapped == overlapped)) {
        pending->cancelled = true;
        found = true;
      }
    }
  }
  f.changed_.notify_all();
  return found ? TRUE : Fail(ERROR_NOT_FOUND);
}

// The interface records the unit index and the file id. A file can be initialized more than once,
// getting a new handle each time.
BOOL WINAPI FakeWinUsb::Initialize(HANDLE file, PWINUSB_INTERFACE_HANDLE usb) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  const auto it = f.files_.find(Value(file));
  if (it == f.files_.end() || usb == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (f.fail_initialize_ != 0) {
    const DWORD error = f.fail_initialize_;
    f.fail_initialize_ = 0;
    return Fail(error);
  }
  const uintptr_t handle = f.next_interface_++;
  f.interfaces_.emplace(handle, std::make_unique<Interface>(Interface{it->second, it->first, {}}));
  *usb = reinterpret_cast<WINUSB_INTERFACE_HANDLE>(handle);
  return TRUE;
}

BOOL WINAPI FakeWinUsb::Free(WINUSB_INTERFACE_HANDLE usb) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  const auto it = f.interfaces_.find(Value(usb));
  if (it == f.interfaces_.end()) return Fail(ERROR_INVALID_HANDLE);
  // Freed under a transfer: a fault the tests look for.
  for (const auto& [pipe, state] : it->second->pipes) {
    if (state.waiting > 0) return Fail(ERROR_BUSY);
  }
  // A pending overlapped read on the same file also keeps the interface busy, even before its
  // thread has started waiting.
  for (const auto& pending : f.pending_) {
    if (pending->file == it->second->file) return Fail(ERROR_BUSY);
  }
  f.interfaces_.erase(it);
  return TRUE;
}

// Only alternate setting 0 exists. The descriptor is zeroed and then given its length, its type,
// an endpoint count from the unit's pipes, and class 0xFF.
BOOL WINAPI FakeWinUsb::QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE usb, UCHAR alternate,
                                               PUSB_INTERFACE_DESCRIPTOR descriptor) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  Interface* i = f.FindInterfaceLocked(usb);
  if (i == nullptr || descriptor == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (alternate != 0) return Fail(ERROR_NO_MORE_ITEMS);
  const Unit& unit = *f.units_[static_cast<size_t>(i->unit)];
  *descriptor = USB_INTERFACE_DESCRIPTOR{};
  descriptor->bLength = sizeof *descriptor;
  descriptor->bDescriptorType = 0x04;  // INTERFACE
  descriptor->bNumEndpoints = static_cast<UCHAR>(unit.pipes.size());
  descriptor->bInterfaceClass = 0xFF;
  return TRUE;
}

// index follows the order of the unit's pipes vector, as UnitPipes gives it.
BOOL WINAPI FakeWinUsb::QueryPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR alternate, UCHAR index,
                                  PWINUSB_PIPE_INFORMATION information) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  Interface* i = f.FindInterfaceLocked(usb);
  if (i == nullptr || information == nullptr) return Fail(ERROR_INVALID_HANDLE);
  const Unit& unit = *f.units_[static_cast<size_t>(i->unit)];
  if (alternate != 0 || index >= unit.pipes.size()) return Fail(ERROR_NO_MORE_ITEMS);
  *information = unit.pipes[index];
  return TRUE;
}

// Policies are stored per interface and pipe, so another handle on the same unit keeps its own
// settings. A timeout of 0 makes ReadLocked wait without limit.
BOOL WINAPI FakeWinUsb::SetPipePolicy(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, ULONG policy, ULONG length,
                                      PVOID value) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  Interface* i = f.FindInterfaceLocked(usb);
  if (i == nullptr) return Fail(ERROR_INVALID_HANDLE);
  Unit& unit = *f.units_[static_cast<size_t>(i->unit)];
  if (!unit.plugged) return Fail(unit.gone_error);
  if (value == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  PipeState& state = i->pipes[pipe];
  switch (policy) {
    case PIPE_TRANSFER_TIMEOUT:
      if (length != sizeof(ULONG)) return Fail(ERROR_INVALID_PARAMETER);
      state.timeout_ms = *static_cast<const ULONG*>(value);
      return TRUE;
    case ALLOW_PARTIAL_READS:
    case AUTO_FLUSH:
    case SHORT_PACKET_TERMINATE:
    case AUTO_CLEAR_STALL:
    case IGNORE_SHORT_PACKETS:
    case RAW_IO:
    case RESET_PIPE_ON_RESUME: {
      if (length != sizeof(UCHAR)) return Fail(ERROR_INVALID_PARAMETER);
      const bool on = *static_cast<const UCHAR*>(value) != 0;
      if (policy == ALLOW_PARTIAL_READS) state.allow_partial_reads = on;
      if (policy == AUTO_FLUSH) state.auto_flush = on;
      return TRUE;  // the others change nothing the fake models
    }
    default:  // MAXIMUM_TRANSFER_SIZE can only be read
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

// The caller holds the lock through lock, which the wait releases. Surplus left by an earlier
// overlong read is handed out first without waiting. Otherwise the read counts itself in waiting
// until the unit goes, an abort, a cancel, a queued fault or a 0x83 reply arrives, and it checks
// these in that order. An overlong reply halts the pipe unless partial reads are allowed; then 100
// bytes into 64 gives 64 now and, without auto flush, 36 for the next read.
DWORD FakeWinUsb::ReadLocked(std::unique_lock<std::mutex>& lock, Interface& usb, UCHAR pipe, PUCHAR buffer,
                             ULONG length, ULONG* moved, const Pending* pending) {
  *moved = 0;
  Unit& unit = *units_[static_cast<size_t>(usb.unit)];
  PipeState& state = usb.pipes[pipe];
  if (const DWORD fault = PipeFaultLocked(unit, pipe); fault != 0) return fault;
  if (!state.surplus.empty()) {  // what an earlier read left: handed over at once
    const size_t n = std::min<size_t>(length, state.surplus.size());
    std::copy_n(state.surplus.begin(), n, buffer);
    state.surplus.erase(state.surplus.begin(), state.surplus.begin() + static_cast<std::ptrdiff_t>(n));
    *moved = static_cast<ULONG>(n);
    return 0;
  }
  // Snapshot of the abort count; an AbortPipe on this pipe during the wait changes it, which is
  // how an abort is detected.
  const int aborts = state.aborts;
  const auto ready = [&] {
    return !unit.plugged || state.aborts != aborts || (pending != nullptr && pending->cancelled) ||
           unit.fail_next.contains(pipe) || (pipe == kPipeReply && unit.model.HasReply());
  };
  ++state.waiting;
  changed_.notify_all();
  bool in_time = true;
  if (state.timeout_ms == 0) {
    changed_.wait(lock, ready);
  } else {
    in_time = changed_.wait_for(lock, std::chrono::milliseconds(state.timeout_ms), ready);
  }
  --state.waiting;
  changed_.notify_all();
  // Pulled out, aborted or cancelled while waiting: the request is cancelled.
  if (!unit.plugged || state.aborts != aborts || (pending != nullptr && pending->cancelled)) {
    return ERROR_OPERATION_ABORTED;
  }
  if (!in_time) return ERROR_SEM_TIMEOUT;
  // Checked again because a queued fault may be what ended the wait.
  if (const DWORD fault = PipeFaultLocked(unit, pipe); fault != 0) return fault;
  const std::vector<uint8_t> reply = unit.model.TakeReply();
  if (reply.size() > length) {
    if (!state.allow_partial_reads) {
      unit.halted[pipe] = true;  // an overrun on the bus halts the endpoint
      return ERROR_GEN_FAILURE;
    }
    if (!state.auto_flush) state.surplus.assign(reply.begin() + length, reply.end());
  }
  const size_t n = std::min<size_t>(length, reply.size());
  std::copy_n(reply.begin(), n, buffer);
  *moved = static_cast<ULONG>(n);
  return 0;
}

// Accepts only IN pipes (bit 7 set). Without an OVERLAPPED the call blocks in ReadLocked. With
// one, it records a Pending, marks the OVERLAPPED as pending, hands the read to a detached thread,
// and returns FALSE with ERROR_IO_PENDING.
BOOL WINAPI FakeWinUsb::ReadPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, PUCHAR buffer, ULONG length,
                                 PULONG moved, LPOVERLAPPED overlapped) {
  FakeWinUsb& f = Get();
  std::unique_lock lock(f.mutex_);
  if (moved != nullptr) *moved = 0;
  Interface* i = f.FindInterfaceLocked(usb);
  if (i == nullptr || (pipe & 0x80) == 0) return Fail(ERROR_INVALID_HANDLE);
  Unit& unit = *f.units_[static_cast<size_t>(i->unit)];
  // The one-shot delay comes before the plugged check, so the read goes on only after AbortPipe on
  // that pipe through this interface.
  if (unit.delay_read_past_abort) {
    unit.delay_read_past_abort = false;
    const int aborts = i->pipes[pipe].aborts;
    ++i->pipes[pipe].waiting;  // to the caller it is a read in flight already
    f.changed_.notify_all();
    f.changed_.wait(lock, [&] { return i->pipes[pipe].aborts != aborts; });
    --i->pipes[pipe].waiting;
  }
  if (!unit.plugged) return Fail(unit.gone_error);
  if (overlapped == nullptr) {
    ULONG n = 0;
    const DWORD error = f.ReadLocked(lock, *i, pipe, buffer, length, &n, nullptr);
    if (moved != nullptr) *moved = n;
    return error == 0 ? TRUE : Fail(error);
  }
  // Completed later by a thread of the fake, as WinUSB completes it from the bus.
  f.pending_.push_back(std::make_unique<Pending>(Pending{i->file, overlapped}));
  const Pending* pending = f.pending_.back().get();
  Complete(overlapped, ERROR_IO_PENDING, 0);
  // The thread stores the result and removes its Pending before the event is set, so CancelIo and
  // Free no longer see the read once the caller can observe its completion.
  std::thread([&f, i, pipe, buffer, length, overlapped, pending] {
    std::unique_lock held(f.mutex_);
    ULONG n = 0;
    const DWORD error = f.ReadLocked(held, *i, pipe, buffer, length, &n, pending);
    Complete(overlapped, error, n);
    std::erase_if(f.pending_, [pending](const auto& p) { return p.get() == pending; });
    const HANDLE event = overlapped->hEvent;
    held.unlock();
    (void)SetEvent(event);  // after this the caller may reuse the OVERLAPPED
  }).detach();
  return Fail(ERROR_IO_PENDING);
}

// Only pipe 0x02 can be written. On a fault from PipeFaultLocked the command is neither fed to the
// unit nor recorded. Otherwise the unit gets the bytes with the time since its epoch, and the
// notify wakes a read waiting for the reply. An overlapped write has finished before the call
// returns but still reports ERROR_IO_PENDING, so the result is collected through
// GetOverlappedResult.
BOOL WINAPI FakeWinUsb::WritePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, PUCHAR buffer, ULONG length,
                                  PULONG moved, LPOVERLAPPED overlapped) {
  FakeWinUsb& f = Get();
  DWORD error = 0;
  {
    std::lock_guard lock(f.mutex_);
    if (moved != nullptr) *moved = 0;
    Interface* i = f.FindInterfaceLocked(usb);
    if (i == nullptr || pipe != kPipeCommand) return Fail(ERROR_INVALID_HANDLE);
    Unit& unit = *f.units_[static_cast<size_t>(i->unit)];
    if (!unit.plugged) return Fail(unit.gone_error);
    error = f.PipeFaultLocked(unit, pipe);
    if (error == 0) {
      const std::span<const uint8_t> bytes(buffer, length);
      const auto now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - unit.epoch);
      unit.model.Command(bytes, static_cast<uint64_t>(now.count()));
      unit.commands.emplace_back(bytes.begin(), bytes.end());
    }
  }
  f.changed_.notify_all();
  const ULONG n = error == 0 ? length : 0;
  if (overlapped == nullptr) {
    if (moved != nullptr) *moved = n;
    return error == 0 ? TRUE : Fail(error);
  }
  // The unit takes a command at once; the call still completes the overlapped way.
  Complete(overlapped, error, n);
  (void)SetEvent(overlapped->hEvent);
  return Fail(ERROR_IO_PENDING);
}

// Waits on the event outside the lock, because the read's thread needs the lock to finish. Without
// wait, an unsignaled event gives ERROR_IO_INCOMPLETE. The error stored by Complete becomes the
// call's last error.
BOOL WINAPI FakeWinUsb::GetOverlappedResult(WINUSB_INTERFACE_HANDLE usb, LPOVERLAPPED overlapped,
                                            LPDWORD moved, BOOL wait) {
  FakeWinUsb& f = Get();
  {
    std::lock_guard lock(f.mutex_);
    if (f.FindInterfaceLocked(usb) == nullptr || overlapped == nullptr) return Fail(ERROR_INVALID_HANDLE);
  }
  if (WaitForSingleObject(overlapped->hEvent, wait ? INFINITE : 0) != WAIT_OBJECT_0) {
    return Fail(ERROR_IO_INCOMPLETE);
  }
  std::lock_guard lock(f.mutex_);
  if (moved != nullptr) *moved = static_cast<DWORD>(overlapped->InternalHigh);
  const auto error = static_cast<DWORD>(overlapped->Internal);
  return error == 0 ? TRUE : Fail(error);
}

// Counts the reset and clears a stall; a queued one-shot failure stays in place.
BOOL WINAPI FakeWinUsb::ResetPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  Interface* i = f.FindInterfaceLocked(usb);
  if (i == nullptr) return Fail(ERROR_INVALID_HANDLE);
  Unit& unit = *f.units_[static_cast<size_t>(i->unit)];
  if (!unit.plugged) return Fail(unit.gone_error);
  ++unit.resets[pipe];
  unit.halted[pipe] = false;
  return TRUE;
}

// Bumps the pipe's abort count, which ends every read waiting on that pipe through this interface
// with ERROR_OPERATION_ABORTED and releases a delayed read. There is no plugged check, so it
// succeeds on an unplugged unit too.
BOOL WINAPI FakeWinUsb::AbortPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe) {
  FakeWinUsb& f = Get();
  {
    std::lock_guard lock(f.mutex_);
    Interface* i = f.FindInterfaceLocked(usb);
    if (i == nullptr) return Fail(ERROR_INVALID_HANDLE);
    ++i->pipes[pipe].aborts;
  }
  f.changed_.notify_all();
  return TRUE;
}

}  // namespace kit_winusb_test
