#include "fake_winusb.h"

#include <dbt.h>
#include <winusbio.h>

#include <cstddef>
#include <cwchar>
#include <span>

namespace kit_winusb_test {

namespace {

constexpr UCHAR kPipeCommand = 0x02;
constexpr UCHAR kPipeReply = 0x83;
const HDEVNOTIFY kRegistration = reinterpret_cast<HDEVNOTIFY>(uintptr_t{0x5000});

template <typename T>
uintptr_t Value(T handle) {
  return reinterpret_cast<uintptr_t>(handle);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

FakeWinUsb& FakeWinUsb::Get() {
  static FakeWinUsb* fake = new FakeWinUsb;  // never destroyed: a kit thread may call it at exit
  return *fake;
}

FakeWinUsb::FakeWinUsb() {
  api_.SetupDiGetClassDevsW = &GetClassDevs;
  api_.SetupDiEnumDeviceInterfaces = &EnumInterfaces;
  api_.SetupDiGetDeviceInterfaceDetailW = &GetDetail;
  api_.SetupDiDestroyDeviceInfoList = &DestroyList;
  api_.RegisterDeviceNotificationW = &RegisterNotification;
  api_.UnregisterDeviceNotification = &UnregisterNotification;
  api_.CreateFileW = &CreateFile;
  api_.CloseHandle = &CloseFile;
  api_.WinUsb_Initialize = &Initialize;
  api_.WinUsb_Free = &Free;
  api_.WinUsb_SetPipePolicy = &SetPipePolicy;
  api_.WinUsb_ReadPipe = &ReadPipe;
  api_.WinUsb_WritePipe = &WritePipe;
  api_.WinUsb_ResetPipe = &ResetPipe;
  api_.WinUsb_AbortPipe = &AbortPipe;
}

void FakeWinUsb::Reset() {
  std::lock_guard lock(mutex_);
  units_.clear();
  files_.clear();
  interfaces_.clear();
  lists_.clear();
  window_ = nullptr;
  registrations_ = 0;
  enumerated_ = registered_ = GUID{};
  registering_thread_ = 0;
  fail_open_ = fail_initialize_ = 0;
}

int FakeWinUsb::Plug(uint16_t vendor_id, uint16_t product_id, uint8_t unit_id) {
  std::wstring path;
  {
    std::lock_guard lock(mutex_);
    wchar_t text[128];
    std::swprintf(text, std::size(text), L"\\\\?\\usb#vid_%04x&pid_%04x#pelcor%03zu#{fake}", vendor_id,
                  product_id, units_.size());
    auto unit = std::make_unique<Unit>(text, unit_id);
    path = unit->path;
    units_.push_back(std::move(unit));
  }
  Notify(DBT_DEVICEARRIVAL, path);
  std::lock_guard lock(mutex_);
  return static_cast<int>(units_.size()) - 1;
}

void FakeWinUsb::Unplug(int unit) {
  std::wstring path;
  {
    std::lock_guard lock(mutex_);
    units_.at(static_cast<size_t>(unit))->plugged = false;
    path = units_[static_cast<size_t>(unit)]->path;
  }
  changed_.notify_all();
  Notify(DBT_DEVICEREMOVECOMPLETE, path);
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
  const size_t size =
      offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(wchar_t);
  std::vector<std::byte> storage(size);
  auto* notice = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
  notice->dbcc_size = static_cast<DWORD>(size);
  notice->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  notice->dbcc_classguid = registered;
  std::wmemcpy(notice->dbcc_name, path.c_str(), path.size() + 1);
  (void)SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(notice));
}

void FakeWinUsb::FailNextOpen(DWORD error) {
  std::lock_guard lock(mutex_);
  fail_open_ = error;
}

void FakeWinUsb::FailNextInitialize(DWORD error) {
  std::lock_guard lock(mutex_);
  fail_initialize_ = error;
}

std::vector<std::vector<uint8_t>> FakeWinUsb::Commands(int unit) const {
  std::lock_guard lock(mutex_);
  return units_.at(static_cast<size_t>(unit))->commands;
}

int FakeWinUsb::Resets(int unit, UCHAR pipe) const {
  std::lock_guard lock(mutex_);
  const auto& resets = units_.at(static_cast<size_t>(unit))->resets;
  const auto it = resets.find(pipe);
  return it == resets.end() ? 0 : it->second;
}

std::vector<ULONG> FakeWinUsb::TimeoutPolicies(int unit, UCHAR pipe) const {
  std::lock_guard lock(mutex_);
  const auto& timeouts = units_.at(static_cast<size_t>(unit))->timeouts;
  const auto it = timeouts.find(pipe);
  return it == timeouts.end() ? std::vector<ULONG>{} : it->second;
}

bool FakeWinUsb::WaitForWaitingRead(int unit, UCHAR pipe, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    for (const auto& [handle, usb] : interfaces_) {
      const auto it = usb->waiting.find(pipe);
      if (usb->unit == unit && it != usb->waiting.end() && it->second > 0) return true;
    }
    return false;
  });
}

int FakeWinUsb::OpenFiles() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(files_.size());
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

GUID FakeWinUsb::EnumeratedGuid() const {
  std::lock_guard lock(mutex_);
  return enumerated_;
}

GUID FakeWinUsb::RegisteredGuid() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

DWORD FakeWinUsb::RegisteringThread() const {
  std::lock_guard lock(mutex_);
  return registering_thread_;
}

FakeWinUsb::Interface* FakeWinUsb::FindInterfaceLocked(WINUSB_INTERFACE_HANDLE handle) {
  const auto it = interfaces_.find(Value(handle));
  return it == interfaces_.end() ? nullptr : it->second.get();
}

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

BOOL WINAPI FakeWinUsb::DestroyList(HDEVINFO list) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  return f.lists_.erase(Value(list)) == 1 ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

HDEVNOTIFY WINAPI FakeWinUsb::RegisterNotification(HANDLE recipient, LPVOID filter, DWORD flags) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  const auto* wanted = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
  if (flags != DEVICE_NOTIFY_WINDOW_HANDLE || wanted == nullptr ||
      wanted->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE || f.window_ != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  f.window_ = static_cast<HWND>(recipient);
  f.registered_ = wanted->dbcc_classguid;
  f.registering_thread_ = GetCurrentThreadId();
  ++f.registrations_;
  return kRegistration;
}

BOOL WINAPI FakeWinUsb::UnregisterNotification(HDEVNOTIFY registration) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  if (registration != kRegistration || f.window_ == nullptr) return Fail(ERROR_INVALID_HANDLE);
  f.window_ = nullptr;
  --f.registrations_;
  return TRUE;
}

HANDLE WINAPI FakeWinUsb::CreateFile(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                                     DWORD disposition, DWORD attributes, HANDLE) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  if (f.fail_open_ != 0) {
    SetLastError(f.fail_open_);
    f.fail_open_ = 0;
    return INVALID_HANDLE_VALUE;
  }
  // What WinUSB needs of the file.
  if ((access & (GENERIC_READ | GENERIC_WRITE)) != (GENERIC_READ | GENERIC_WRITE) ||
      disposition != OPEN_EXISTING || (attributes & FILE_FLAG_OVERLAPPED) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  for (size_t i = 0; i < f.units_.size(); ++i) {
    if (f.units_[i]->plugged && f.units_[i]->path == path) {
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
  f.interfaces_.emplace(handle, std::make_unique<Interface>(Interface{it->second, {}, {}, {}}));
  *usb = reinterpret_cast<WINUSB_INTERFACE_HANDLE>(handle);
  return TRUE;
}

BOOL WINAPI FakeWinUsb::Free(WINUSB_INTERFACE_HANDLE usb) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  const auto it = f.interfaces_.find(Value(usb));
  if (it == f.interfaces_.end()) return Fail(ERROR_INVALID_HANDLE);
  for (const auto& [pipe, waiting] : it->second->waiting) {
    if (waiting > 0) return Fail(ERROR_BUSY);  // freed under a transfer: a fault the tests look for
  }
  f.interfaces_.erase(it);
  return TRUE;
}

BOOL WINAPI FakeWinUsb::SetPipePolicy(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, ULONG policy, ULONG length,
                                      PVOID value) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  Interface* i = f.FindInterfaceLocked(usb);
  if (i == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (!f.units_[static_cast<size_t>(i->unit)]->plugged) return Fail(ERROR_BAD_COMMAND);
  if (policy != PIPE_TRANSFER_TIMEOUT || length != sizeof(ULONG) || value == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const ULONG ms = *static_cast<const ULONG*>(value);
  i->timeout_ms[pipe] = ms;
  f.units_[static_cast<size_t>(i->unit)]->timeouts[pipe].push_back(ms);
  return TRUE;
}

BOOL WINAPI FakeWinUsb::ReadPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, PUCHAR buffer, ULONG length,
                                 PULONG moved, LPOVERLAPPED) {
  FakeWinUsb& f = Get();
  std::unique_lock lock(f.mutex_);
  if (moved != nullptr) *moved = 0;
  Interface* i = f.FindInterfaceLocked(usb);
  if (i == nullptr || (pipe & 0x80) == 0) return Fail(ERROR_INVALID_HANDLE);
  Unit& unit = *f.units_[static_cast<size_t>(i->unit)];
  if (!unit.plugged) return Fail(ERROR_BAD_COMMAND);
  const int aborts = i->aborts[pipe];
  const auto ready = [&] {
    return !unit.plugged || i->aborts[pipe] != aborts || (pipe == kPipeReply && unit.model.HasReply());
  };
  const ULONG timeout_ms = i->timeout_ms.contains(pipe) ? i->timeout_ms[pipe] : 0;
  ++i->waiting[pipe];
  f.changed_.notify_all();
  bool in_time = true;
  if (timeout_ms == 0) {
    f.changed_.wait(lock, ready);
  } else {
    in_time = f.changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
  }
  --i->waiting[pipe];
  if (!unit.plugged) return Fail(ERROR_BAD_COMMAND);
  if (i->aborts[pipe] != aborts) return Fail(ERROR_OPERATION_ABORTED);
  if (!in_time) return Fail(ERROR_SEM_TIMEOUT);
  const std::vector<uint8_t> reply = unit.model.TakeReply();
  if (reply.size() > length) return Fail(ERROR_GEN_FAILURE);  // an overflow, as on the wire
  std::copy(reply.begin(), reply.end(), buffer);
  if (moved != nullptr) *moved = static_cast<ULONG>(reply.size());
  return TRUE;
}

BOOL WINAPI FakeWinUsb::WritePipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, PUCHAR buffer, ULONG length,
                                  PULONG moved, LPOVERLAPPED) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  if (moved != nullptr) *moved = 0;
  Interface* i = f.FindInterfaceLocked(usb);
  if (i == nullptr || pipe != kPipeCommand) return Fail(ERROR_INVALID_HANDLE);
  Unit& unit = *f.units_[static_cast<size_t>(i->unit)];
  if (!unit.plugged) return Fail(ERROR_BAD_COMMAND);
  const std::span<const uint8_t> bytes(buffer, length);
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - unit.epoch);
  unit.model.Command(bytes, static_cast<uint64_t>(now.count()));
  unit.commands.emplace_back(bytes.begin(), bytes.end());
  if (moved != nullptr) *moved = length;
  f.changed_.notify_all();
  return TRUE;
}

BOOL WINAPI FakeWinUsb::ResetPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe) {
  FakeWinUsb& f = Get();
  std::lock_guard lock(f.mutex_);
  Interface* i = f.FindInterfaceLocked(usb);
  if (i == nullptr) return Fail(ERROR_INVALID_HANDLE);
  Unit& unit = *f.units_[static_cast<size_t>(i->unit)];
  if (!unit.plugged) return Fail(ERROR_BAD_COMMAND);
  ++unit.resets[pipe];
  return TRUE;
}

BOOL WINAPI FakeWinUsb::AbortPipe(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe) {
  FakeWinUsb& f = Get();
  {
    std::lock_guard lock(f.mutex_);
    Interface* i = f.FindInterfaceLocked(usb);
    if (i == nullptr) return Fail(ERROR_INVALID_HANDLE);
    ++i->aborts[pipe];
  }
  f.changed_.notify_all();
  return TRUE;
}

}  // namespace kit_winusb_test
