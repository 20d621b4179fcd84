// The USB backend on Windows: PELCOR-Z units bound to WinUSB by the INF of packaging/windows.
//
// Finding units. The INF registers one device interface (kUnitInterfaceGuid) for every unit. At
// Start the backend lists the interfaces present through SetupAPI; later arrivals and removals come
// as WM_DEVICECHANGE notices to a message-only window, registered with RegisterDeviceNotification
// before the list is taken so that no unit slips between the two. The window belongs to a thread of
// this backend. Its handler only records and reports to the core under one lock, never opens a
// device: the opener it hands over runs later on the core's event thread, where the handlers run.
// A unit that cannot be opened (another program holds it, or it left before its open) is forgotten
// and the list is taken again shortly after, as often as it takes: Windows sends no notice when
// another program lets go of a unit.
//
// Device Manager. Disabling a unit, or updating or removing its driver, first asks every open
// handle to let go (DBT_DEVICEQUERYREMOVE, to a registration made for the handle): the backend
// closes the unit and reports it gone, and opens it again as a new arrival if the removal is
// called off (DBT_DEVICEQUERYREMOVEFAILED).
//
// Transfers. One interface handle per unit (CreateFile + WinUsb_Initialize), its interface checked
// against the unit's pipes. Each transfer is overlapped: it waits for its own completion, for its
// timeout (kept here; WinUSB's pipe timeout stays at "no limit") and for the device's cancel event,
// and a transfer that does not complete is cancelled (CancelIoEx) and collected before it returns.
// Closing a device sets the cancel event, so a transfer in flight ends at once however late it
// reached WinUSB, and frees the handles once the transfers have ended. The reply pipes do not allow
// partial reads: a reply longer than its read fails that read, where WinUSB would otherwise keep
// the surplus and hand it to the start of the next reply.
#include <windows.h>

#include <dbt.h>
#include <winusbio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "unit_facts.h"
#include "winusb_api.h"
#include "winusb_interface.h"

namespace wdapi {
namespace {

constexpr uint32_t kPipes[] = {unit::kPipeCommand, unit::kPipeReply, unit::kPipeAux};

constexpr wchar_t kWindowClass[] = L"wdapi1021.winusb.watch";

// Posted to the window by a failed open: take the list again after kRetryDelayMs.
constexpr UINT kRetryMessage = WM_APP + 1;
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryDelayMs = 500;

// Unique for the whole process, across every Start, as the core requires.
std::atomic<uint64_t> next_device_key{1};

size_t PipeIndex(uint32_t pipe) {
  return pipe == unit::kPipeCommand ? 0 : pipe == unit::kPipeReply ? 1 : 2;
}

uint32_t MapError(DWORD error) {
  switch (error) {
    case ERROR_SEM_TIMEOUT:
      return WDU_E_TIMEOUT;
    // What WinUSB answers once its device has left the bus, or a request that the removal cancelled.
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NO_SUCH_DEVICE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_HANDLE:
    case ERROR_OPERATION_ABORTED:
      return WDU_E_NO_DEVICE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return WDU_E_RESOURCES;
    default:  // ERROR_GEN_FAILURE (a stall, an overrun), ...
      return WDU_E_IO;
  }
}

// Lower case, so that the same interface named by SetupAPI and by a notice compares equal.
std::wstring Folded(std::wstring path) {
  for (wchar_t& c : path) c = static_cast<wchar_t>(std::towlower(c));
  return path;
}

// "\\?\usb#vid_1209&pid_0020#...": the identifiers stand in every USB device's interface path.
uint16_t HexAfter(const std::wstring& folded, const wchar_t* tag) {
  const size_t at = folded.find(tag);
  if (at == std::wstring::npos || at + 8 > folded.size()) return 0;
  uint16_t value = 0;
  for (size_t i = at + 4; i < at + 8; ++i) {
    const wchar_t c = folded[i];
    const int digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
    if (digit < 0) return 0;
    value = static_cast<uint16_t>(value * 16 + digit);
  }
  return value;
}

WduDeviceInfo InfoFromPath(const std::wstring& folded) {
  WduDeviceInfo info{};
  info.vendor_id = HexAfter(folded, L"vid_");
  info.product_id = HexAfter(folded, L"pid_");
  return info;  // bus and port are not part of a Windows device path: 0
}

// Is this interface the unit's: vendor class, and each of the unit's pipes a bulk pipe?
bool IsUnitInterface(const WinUsbApi& api, WINUSB_INTERFACE_HANDLE usb) {
  USB_INTERFACE_DESCRIPTOR descriptor{};
  if (!api.WinUsb_QueryInterfaceSettings(usb, 0, &descriptor)) return false;
  if (descriptor.bInterfaceClass != unit::kInterfaceClass) return false;
  size_t found = 0;
  for (UCHAR index = 0; index < descriptor.bNumEndpoints; ++index) {
    WINUSB_PIPE_INFORMATION pipe{};
    if (!api.WinUsb_QueryPipe(usb, 0, index, &pipe)) return false;
    if (unit::IsUnitPipe(pipe.PipeId)) {
      if (pipe.PipeType != UsbdPipeTypeBulk) return false;
      ++found;
    }
  }
  return found == std::size(kPipes);
}

class WatchState;

class WinUsbDevice final : public Device {
 public:
  WinUsbDevice(const WinUsbApi& api, HANDLE file, WINUSB_INTERFACE_HANDLE usb, WduDeviceInfo info)
      : api_(api), file_(file), usb_(usb), info_(info) {
    cancel_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (HANDLE& done : done_) done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~WinUsbDevice() override {
    Close();
    // Real event handles, not the device's: the system's CloseHandle, not the table's.
    if (cancel_ != nullptr) (void)::CloseHandle(cancel_);
    for (HANDLE done : done_) {
      if (done != nullptr) (void)::CloseHandle(done);
    }
  }
  WinUsbDevice(const WinUsbDevice&) = delete;
  WinUsbDevice& operator=(const WinUsbDevice&) = delete;

  bool HasEvents() const {
    return cancel_ != nullptr &&
           std::none_of(std::begin(done_), std::end(done_), [](HANDLE h) { return !h; });
  }

  // Tied to the watch so that the window can close it on a removal request.
  void Watch(std::shared_ptr<WatchState> state, HDEVNOTIFY notify) {
    state_ = std::move(state);
    notify_ = notify;
  }

  uint32_t Transfer(uint32_t pipe, bool read, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                    uint32_t timeout_ms) override {
    *transferred = 0;
    // Checked before the lock too, so that a stream of transfers cannot keep Close waiting.
    if (closing_.load()) return WDU_E_NO_DEVICE;
    std::shared_lock lock(mutex_);
    if (usb_ == nullptr) return WDU_E_NO_DEVICE;
    const size_t index = PipeIndex(pipe);
    std::lock_guard turn(pipe_mutex_[index]);
    if (closing_.load()) return WDU_E_NO_DEVICE;
    const auto id = static_cast<UCHAR>(pipe);
    OVERLAPPED overlapped{};
    overlapped.hEvent = done_[index];
    (void)ResetEvent(overlapped.hEvent);  // a real event of ours: cannot fail
    const BOOL started = read ? api_.WinUsb_ReadPipe(usb_, id, buffer, length, nullptr, &overlapped)
                              : api_.WinUsb_WritePipe(usb_, id, buffer, length, nullptr, &overlapped);
    if (!started) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) return Failure(id, error);
    }
    const HANDLE waits[] = {overlapped.hEvent, cancel_};
    const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, timeout_ms == 0 ? INFINITE : timeout_ms);
    const bool timed_out = woken == WAIT_TIMEOUT;
    // Cancelled (by Close), timed out, or a failed wait: the request must end before its buffer
    // and OVERLAPPED go. Cancelling one that has just completed fails harmlessly.
    if (woken != WAIT_OBJECT_0) (void)api_.CancelIoEx(file_, &overlapped);
    DWORD moved = 0;
    const BOOL ok = api_.WinUsb_GetOverlappedResult(usb_, &overlapped, &moved, TRUE);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    *transferred = std::min<uint32_t>(moved, length);
    if (ok) return WDU_OK;
    if (timed_out && error == ERROR_OPERATION_ABORTED) return WDU_E_TIMEOUT;
    return Failure(id, error);
  }

  uint32_t ResetPipe(uint32_t pipe) override {
    if (closing_.load()) return WDU_E_NO_DEVICE;
    std::shared_lock lock(mutex_);
    if (usb_ == nullptr) return WDU_E_NO_DEVICE;
    if (api_.WinUsb_ResetPipe(usb_, static_cast<UCHAR>(pipe))) return WDU_OK;
    return MapError(GetLastError());
  }

  void Close() override;

  // Ends the transfers in flight and gives back the file and the interface handle; every later
  // call fails with WDU_E_NO_DEVICE. The notice registration stays (see Close).
  void Shut() {
    std::lock_guard once(close_mutex_);
    closing_.store(true);
    if (cancel_ != nullptr) (void)SetEvent(cancel_);  // a real event of ours: cannot fail
    if (usb_ == nullptr) return;                      // usb_ changes only here, under close_mutex_
    // Ends what WinUSB holds already; fails harmlessly on a unit that has gone.
    for (const uint32_t pipe : kPipes) (void)api_.WinUsb_AbortPipe(usb_, static_cast<UCHAR>(pipe));
    std::unique_lock lock(mutex_);
    (void)api_.WinUsb_Free(usb_);   // nothing to do about a failure: the handle is given up
    (void)api_.CloseHandle(file_);  // likewise
    usb_ = nullptr;
    file_ = INVALID_HANDLE_VALUE;
  }

  WduDeviceInfo Info() const override { return info_; }

 private:
  // A failed transfer that was not a timeout of ours. An aborted one was cancelled by Close or by
  // the system on a removal: the device is gone either way. A stall is cleared for the next transfer.
  uint32_t Failure(UCHAR pipe, DWORD error) {
    if (error == ERROR_GEN_FAILURE && !closing_.load()) {
      (void)api_.WinUsb_ResetPipe(usb_, pipe);  // if this fails too, the next transfer says so
    }
    return MapError(error);
  }

  const WinUsbApi& api_;
  std::mutex close_mutex_;
  std::atomic<bool> closing_{false};
  std::shared_mutex mutex_;  // shared: a call on usb_; exclusive: freeing it
  HANDLE file_;
  WINUSB_INTERFACE_HANDLE usb_;
  const WduDeviceInfo info_;
  std::mutex pipe_mutex_[3];  // transfers on one pipe take turns, each with the pipe's event
  HANDLE done_[3] = {};
  HANDLE cancel_ = nullptr;  // set once, by Shut
  std::shared_ptr<WatchState> state_;
  HDEVNOTIFY notify_ = nullptr;
};

// What the window's notices, the openers, the enumeration at Start and Stop share. Held by the
// backend and by every device opened through it, so that a device closed after Stop finds it.
class WatchState : public std::enable_shared_from_this<WatchState> {
 public:
  WatchState(const WinUsbApi& api, DeviceSink& sink, std::vector<WduMatch> matches)
      : api_(api), sink_(&sink), matches_(std::move(matches)) {}

  void SetWindow(HWND window) {
    std::lock_guard lock(mutex_);
    window_ = window;
  }

  void Arrived(const std::wstring& path, bool report) {
    std::lock_guard lock(mutex_);
    ArrivedLocked(path, report);
  }

  void Left(const std::wstring& path) {
    std::lock_guard lock(mutex_);
    const auto it = known_.find(Folded(path));
    if (sink_ == nullptr || it == known_.end()) return;
    if (it->second.reported) sink_->Left(it->second.key);
    known_.erase(it);
  }

  // Takes the list again: a present unit not yet known arrives. False when SetupAPI cannot list.
  bool Rescan(bool report);

  // Runs on the core's event thread.
  std::shared_ptr<Device> Open(const std::wstring& path, uint64_t key, WduDeviceInfo info);

  // A handle notice for a device this state registered.
  void HandleNotice(WPARAM event, HDEVNOTIFY notify);

  // The device is closed for good: its registration goes, unless a removal request is pending on it.
  void DeviceClosed(HDEVNOTIFY notify, const WinUsbDevice* device) {
    std::lock_guard lock(mutex_);
    const auto it = handles_.find(notify);
    // The registration may have gone already, and its value been given to another device's.
    if (it == handles_.end() || it->second.owner != device || it->second.withdrawn) return;
    (void)api_.UnregisterDeviceNotification(notify);  // the device is closed either way
    handles_.erase(it);
  }

  // After it returns nothing reaches the sink.
  void Unwatch() {
    std::lock_guard lock(mutex_);
    sink_ = nullptr;
    window_ = nullptr;
    known_.clear();
    for (const auto& [notify, handle] : handles_) (void)api_.UnregisterDeviceNotification(notify);
    handles_.clear();
  }

 private:
  // A device refused as not the unit stays known, so that no listing tries it again.
  struct Known {
    uint64_t key;
    bool reported;  // false: present at Start without report_present, or already reported gone
  };
  struct Handle {
    std::weak_ptr<WinUsbDevice> device;
    const WinUsbDevice* owner;
    std::wstring folded;
    uint64_t key;
    bool withdrawn;  // closed on a removal request, which has not ended yet
  };

  void ArrivedLocked(const std::wstring& path, bool report) {
    const std::wstring folded = Folded(path);
    if (sink_ == nullptr || known_.contains(folded)) return;
    const WduDeviceInfo info = InfoFromPath(folded);
    bool wanted = false;
    for (const WduMatch& match : matches_)
      wanted = wanted || Matches(match, info, unit::kDeviceClass, unit::kInterfaceClass);
    if (!wanted) return;
    const uint64_t key = next_device_key.fetch_add(1);
    known_.emplace(folded, Known{key, report});
    if (!report) return;
    std::weak_ptr<WatchState> self = weak_from_this();
    sink_->Arrived(key, [self, path, key, info]() -> std::shared_ptr<Device> {
      const auto state = self.lock();
      return state ? state->Open(path, key, info) : nullptr;
    });
  }

  // The open of `key` failed: it is forgotten, so that the next listing finds it again.
  void OpenFailed(const std::wstring& folded, uint64_t key, bool refused) {
    std::lock_guard lock(mutex_);
    const auto it = known_.find(folded);
    if (it == known_.end() || it->second.key != key || refused) return;
    known_.erase(it);
    if (window_ != nullptr) (void)PostMessageW(window_, kRetryMessage, 0, 0);  // no window: stopping
  }

  const WinUsbApi& api_;
  std::mutex mutex_;
  DeviceSink* sink_;
  HWND window_ = nullptr;
  const std::vector<WduMatch> matches_;
  std::map<std::wstring, Known> known_;
  std::map<HDEVNOTIFY, Handle> handles_;
};

void WinUsbDevice::Close() {
  Shut();
  std::shared_ptr<WatchState> state;
  {
    std::lock_guard once(close_mutex_);
    state = std::move(state_);
  }
  if (state) state->DeviceClosed(notify_, this);
}

// The interfaces present now, by path; false when SetupAPI cannot list them.
bool ListPresent(const WinUsbApi& api, std::vector<std::wstring>* paths);

bool WatchState::Rescan(bool report) {
  std::vector<std::wstring> present;
  if (!ListPresent(api_, &present)) return false;
  std::lock_guard lock(mutex_);
  for (const std::wstring& path : present) ArrivedLocked(path, report);
  return true;
}

std::shared_ptr<Device> WatchState::Open(const std::wstring& path, uint64_t key, WduDeviceInfo info) {
  const std::wstring folded = Folded(path);
  // WinUSB requires an overlapped file.
  const HANDLE file =
      api_.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_ACCESS_DENIED) {
      static std::once_flag once;
      std::call_once(once, [] { (void)std::fputs(kUnitInUseText, stderr); });
    }
    OpenFailed(folded, key, false);
    return nullptr;
  }
  WINUSB_INTERFACE_HANDLE usb = nullptr;
  if (!api_.WinUsb_Initialize(file, &usb)) {
    (void)api_.CloseHandle(file);  // the open failed already; this only gives the file back
    OpenFailed(folded, key, false);
    return nullptr;
  }
  // Gives back what the open took: the open has failed already, so a failure here changes nothing.
  const auto give_back = [&](bool refused) {
    (void)api_.WinUsb_Free(usb);
    (void)api_.CloseHandle(file);
    OpenFailed(folded, key, refused);
  };
  if (!IsUnitInterface(api_, usb)) {
    give_back(true);
    return nullptr;
  }
  // Partial reads off on the reply pipes: an over-long reply fails its own read and leaves
  // nothing behind for the next one. A unit whose pipes refuse it is not used; tried again later.
  UCHAR off = FALSE;
  for (const uint32_t pipe : {unit::kPipeReply, unit::kPipeAux}) {
    if (!api_.WinUsb_SetPipePolicy(usb, static_cast<UCHAR>(pipe), ALLOW_PARTIAL_READS, sizeof off, &off)) {
      give_back(false);
      return nullptr;
    }
  }
  const auto device = std::make_shared<WinUsbDevice>(api_, file, usb, info);
  if (!device->HasEvents()) {
    OpenFailed(folded, key, false);
    return nullptr;  // the device gives its handles back as it goes
  }
  // Registered for the handle's notices, so that Device Manager can ask for it back. Without a
  // registration the unit still works; it then holds up a removal request until it is closed.
  DEV_BROADCAST_HANDLE filter{};
  filter.dbch_size = sizeof filter;
  filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
  filter.dbch_handle = file;
  std::lock_guard lock(mutex_);
  if (window_ != nullptr) {
    const HDEVNOTIFY notify = api_.RegisterDeviceNotificationW(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (notify != nullptr) {
      handles_.emplace(notify, Handle{device, device.get(), folded, key, false});
      device->Watch(shared_from_this(), notify);
    }
  }
  return device;
}

void WatchState::HandleNotice(WPARAM event, HDEVNOTIFY notify) {
  std::shared_ptr<WinUsbDevice> device;
  {
    std::lock_guard lock(mutex_);
    const auto it = handles_.find(notify);
    if (it == handles_.end()) return;
    device = it->second.device.lock();
    switch (event) {
      case DBT_DEVICEQUERYREMOVE: {
        // Let go now; the unit is gone for the program from here on. The registration stays
        // for the outcome.
        it->second.withdrawn = true;
        const auto known = known_.find(it->second.folded);
        if (known != known_.end() && known->second.key == it->second.key) {
          if (sink_ != nullptr && known->second.reported) sink_->Left(known->second.key);
          known->second.reported = false;  // its removal notice, if one comes, reports nothing more
        }
        break;
      }
      case DBT_DEVICEQUERYREMOVEFAILED:
        // Called off: the unit stays, and is opened again as a new arrival.
        if (it->second.withdrawn) {
          const auto known = known_.find(it->second.folded);
          if (known != known_.end() && known->second.key == it->second.key) known_.erase(known);
          if (window_ != nullptr) (void)PostMessageW(window_, kRetryMessage, 0, 0);
        }
        (void)api_.UnregisterDeviceNotification(notify);  // a new open registers anew
        handles_.erase(it);
        break;
      case DBT_DEVICEREMOVEPENDING:
      case DBT_DEVICEREMOVECOMPLETE:
        (void)api_.UnregisterDeviceNotification(notify);  // the device is gone either way
        handles_.erase(it);
        break;
      default:
        return;
    }
  }
  // Outside the lock: closing waits for the transfers in flight, which end at once.
  if (device && event != DBT_DEVICEQUERYREMOVEFAILED) device->Shut();
}

// The thread that owns the message-only window and its notification registration.
class Watcher {
 public:
  Watcher(const WinUsbApi& api, std::shared_ptr<WatchState> state) : api_(api), state_(std::move(state)) {}
  ~Watcher() { Stop(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Returns once the window is registered for notices, or has failed to be.
  bool Start() {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
    if (window_ == nullptr) {
      lock.unlock();
      thread_.join();
      return false;
    }
    return true;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    HWND window = nullptr;
    {
      std::lock_guard lock(mutex_);
      window = window_;
    }
    // The window's own thread destroys it; its message loop then ends.
    if (window != nullptr) (void)PostMessageW(window, WM_CLOSE, 0, 0);
    thread_.join();
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Watcher*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_DEVICECHANGE:
        if (self != nullptr) self->Notice(wparam, lparam);
        return TRUE;
      case kRetryMessage:
        (void)SetTimer(window, kRetryTimer, kRetryDelayMs, nullptr);  // a failure: no retry, no harm
        return 0;
      case WM_TIMER:
        if (wparam == kRetryTimer) {
          (void)KillTimer(window, kRetryTimer);  // once; the next failure arms it again
          if (self != nullptr && !self->state_->Rescan(true)) {
            (void)SetTimer(window, kRetryTimer, kRetryDelayMs, nullptr);  // SetupAPI failed: later
          }
        }
        return 0;
      case WM_CLOSE:
        if (self != nullptr && self->notify_ != nullptr) {
          (void)self->api_.UnregisterDeviceNotification(self->notify_);  // the window goes anyway
          self->notify_ = nullptr;
        }
        DestroyWindow(window);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  void Notice(WPARAM event, LPARAM data) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (header == nullptr) return;
    if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
      state_->HandleNotice(event, reinterpret_cast<const DEV_BROADCAST_HANDLE*>(header)->dbch_hdevnotify);
      return;
    }
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return;
    const auto* notice = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
    if (!IsEqualGUID(notice->dbcc_classguid, kUnitInterfaceGuid)) return;
    const std::wstring path(notice->dbcc_name);
    if (event == DBT_DEVICEARRIVAL) {
      state_->Arrived(path, true);
    } else {
      state_->Left(path);
    }
  }

  static HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    (void)GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&WindowProc), &module);
    return module;
  }

  void Run() {
    const HINSTANCE module = ThisModule();
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &WindowProc;
    window_class.hInstance = module;
    window_class.lpszClassName = kWindowClass;
    // Unregistered again when the window has gone (below): Windows never unregisters a DLL's
    // classes, and one left behind would point into a DLL that has been unloaded.
    const bool registered = RegisterClassExW(&window_class) != 0;
    HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, this);
    if (window != nullptr) {
      DEV_BROADCAST_DEVICEINTERFACE_W filter{};
      filter.dbcc_size = sizeof filter;
      filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = kUnitInterfaceGuid;
      notify_ = api_.RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
      if (notify_ == nullptr) {
        DestroyWindow(window);
        window = nullptr;
      }
    }
    state_->SetWindow(window);
    {
      std::lock_guard lock(mutex_);
      window_ = window;
      ready_ = true;
    }
    ready_cv_.notify_all();
    if (window != nullptr) {
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    }
    state_->SetWindow(nullptr);
    if (registered) (void)UnregisterClassW(kWindowClass, module);  // no window of it is left
    std::lock_guard lock(mutex_);
    window_ = nullptr;
  }

  const WinUsbApi& api_;
  const std::shared_ptr<WatchState> state_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  HWND window_ = nullptr;        // under mutex_
  HDEVNOTIFY notify_ = nullptr;  // the window thread's own
};

// The interfaces present now, by path; false when SetupAPI cannot list them.
bool ListPresent(const WinUsbApi& api, std::vector<std::wstring>* paths) {
  const HDEVINFO list =
      api.SetupDiGetClassDevsW(&kUnitInterfaceGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (list == INVALID_HANDLE_VALUE) return false;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!api.SetupDiEnumDeviceInterfaces(list, nullptr, &kUnitInterfaceGuid, index, &data)) break;
    DWORD size = 0;
    (void)api.SetupDiGetDeviceInterfaceDetailW(list, &data, nullptr, 0, &size, nullptr);  // asks the size
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::vector<unsigned char> storage(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (api.SetupDiGetDeviceInterfaceDetailW(list, &data, detail, size, nullptr, nullptr)) {
      paths->emplace_back(detail->DevicePath);
    }
  }
  (void)api.SetupDiDestroyDeviceInfoList(list);  // the list has been read
  return true;
}

class WinUsbBackend final : public Backend {
 public:
  explicit WinUsbBackend(const WinUsbApi* api) : api_(api) {}
  ~WinUsbBackend() override { Stop(); }
  WinUsbBackend(const WinUsbBackend&) = delete;
  WinUsbBackend& operator=(const WinUsbBackend&) = delete;

  uint32_t Start(DeviceSink& sink, const std::vector<WduMatch>& matches, bool report_present) override {
    if (api_ == nullptr) return WDU_E_BACKEND;
    state_ = std::make_shared<WatchState>(*api_, sink, matches);
    watcher_ = std::make_unique<Watcher>(*api_, state_);
    if (!watcher_->Start() || !state_->Rescan(report_present)) {
      Stop();
      return WDU_E_BACKEND;
    }
    return WDU_OK;
  }

  void Stop() override {
    watcher_.reset();  // no notice arrives after this
    if (state_) state_->Unwatch();
    state_.reset();
  }

 private:
  const WinUsbApi* const api_;
  std::shared_ptr<WatchState> state_;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace

std::unique_ptr<Backend> MakeWinUsbBackend(const WinUsbApi* api) {
  return std::make_unique<WinUsbBackend>(api);
}

}  // namespace wdapi
