// The USB backend on Windows: PELCOR-Z units bound to WinUSB by the INF of packaging/windows.
//
// Finding units. The INF registers one device interface (kUnitInterfaceGuid) for every unit. At
// Start the backend lists the interfaces present through SetupAPI; later arrivals and removals come
// as WM_DEVICECHANGE notices to a message-only window, registered with RegisterDeviceNotification
// before the list is taken so that no unit slips between the two. The window belongs to a thread of
// this backend. Its handler only records and reports to the core under one lock, never opens a
// device: the opener it hands over runs later on the core's event thread, where the handlers run.
//
// Transfers. One interface handle per unit (CreateFile + WinUsb_Initialize). WinUSB takes a
// transfer's timeout as a policy of its pipe (PIPE_TRANSFER_TIMEOUT), so a transfer sets it when it
// differs from the pipe's last one, and transfers on one pipe take turns. Closing a device aborts
// its pipes, waits for the transfers in flight and frees the handles; on a unit that has gone they
// end at once, on one still plugged in (WDU_Uninit) at their timeout.
#include <windows.h>

#include <dbt.h>
#include <winusbio.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cwctype>
#include <map>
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

// Unique for the whole process, across every Start, as the core requires.
std::atomic<uint64_t> next_device_key{1};

size_t PipeIndex(uint32_t pipe) {
  return pipe == unit::kPipeCommand ? 0 : pipe == unit::kPipeReply ? 1 : 2;
}

uint32_t MapError(DWORD error) {
  switch (error) {
    case ERROR_SEM_TIMEOUT:
      return WDU_E_TIMEOUT;
    // What WinUSB answers once its device has left the bus.
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_HANDLE:
      return WDU_E_NO_DEVICE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return WDU_E_RESOURCES;
    default:  // ERROR_GEN_FAILURE (a stall), an overflow, ...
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

class WinUsbDevice final : public Device {
 public:
  WinUsbDevice(const WinUsbApi& api, HANDLE file, WINUSB_INTERFACE_HANDLE usb, WduDeviceInfo info)
      : api_(api), file_(file), usb_(usb), info_(info) {}
  ~WinUsbDevice() override { Close(); }
  WinUsbDevice(const WinUsbDevice&) = delete;
  WinUsbDevice& operator=(const WinUsbDevice&) = delete;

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
    if (timeout_[index] != timeout_ms) {
      ULONG value = timeout_ms;  // 0: no limit, for WinUSB as for the kit
      if (!api_.WinUsb_SetPipePolicy(usb_, id, PIPE_TRANSFER_TIMEOUT, sizeof value, &value)) {
        return Failure(GetLastError());
      }
      timeout_[index] = timeout_ms;
    }
    ULONG moved = 0;
    const BOOL ok = read ? api_.WinUsb_ReadPipe(usb_, id, buffer, length, &moved, nullptr)
                         : api_.WinUsb_WritePipe(usb_, id, buffer, length, &moved, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    *transferred = moved;
    if (!ok) return Failure(error);
    return WDU_OK;
  }

  uint32_t ResetPipe(uint32_t pipe) override {
    if (closing_.load()) return WDU_E_NO_DEVICE;
    std::shared_lock lock(mutex_);
    if (usb_ == nullptr) return WDU_E_NO_DEVICE;
    if (api_.WinUsb_ResetPipe(usb_, static_cast<UCHAR>(pipe))) return WDU_OK;
    return Failure(GetLastError());
  }

  void Close() override {
    std::lock_guard once(close_mutex_);
    closing_.store(true);
    if (usb_ == nullptr) return;  // usb_ changes only here, under close_mutex_
    // Ends the transfers in flight; fails harmlessly on a unit that has gone.
    for (const uint32_t pipe : kPipes) (void)api_.WinUsb_AbortPipe(usb_, static_cast<UCHAR>(pipe));
    std::unique_lock lock(mutex_);
    (void)api_.WinUsb_Free(usb_);   // nothing to do about a failure: the handle is given up
    (void)api_.CloseHandle(file_);  // likewise
    usb_ = nullptr;
    file_ = INVALID_HANDLE_VALUE;
  }

  WduDeviceInfo Info() const override { return info_; }

 private:
  // A transfer that fails because Close aborted it reports the device gone, as the core expects.
  uint32_t Failure(DWORD error) const {
    if (closing_.load() && error == ERROR_OPERATION_ABORTED) return WDU_E_NO_DEVICE;
    return MapError(error);
  }

  const WinUsbApi& api_;
  std::mutex close_mutex_;
  std::atomic<bool> closing_{false};
  std::shared_mutex mutex_;  // shared: a call on usb_; exclusive: freeing it
  HANDLE file_;
  WINUSB_INTERFACE_HANDLE usb_;
  const WduDeviceInfo info_;
  std::mutex pipe_mutex_[3];
  uint32_t timeout_[3] = {~0u, ~0u, ~0u};  // the pipe policy set last; ~0u: not yet set
};

std::shared_ptr<Device> OpenUnit(const WinUsbApi& api, const std::wstring& path, WduDeviceInfo info) {
  // WinUSB requires an overlapped file; its calls without an OVERLAPPED still block until done.
  const HANDLE file =
      api.CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_ACCESS_DENIED) {
      static std::once_flag once;
      std::call_once(once, [] { (void)std::fputs(kUnitInUseText, stderr); });
    }
    return nullptr;
  }
  WINUSB_INTERFACE_HANDLE usb = nullptr;
  if (!api.WinUsb_Initialize(file, &usb)) {
    (void)api.CloseHandle(file);  // the open failed already; this only gives the file back
    return nullptr;
  }
  return std::make_shared<WinUsbDevice>(api, file, usb, info);
}

// What the window's notices, the enumeration at Start and Stop share.
class WatchState {
 public:
  WatchState(const WinUsbApi& api, DeviceSink& sink, std::vector<WduMatch> matches)
      : api_(api), sink_(&sink), matches_(std::move(matches)) {}

  void Arrived(const std::wstring& path, bool report) {
    const std::wstring folded = Folded(path);
    std::lock_guard lock(mutex_);
    if (sink_ == nullptr || known_.contains(folded)) return;
    const WduDeviceInfo info = InfoFromPath(folded);
    bool wanted = false;
    for (const WduMatch& match : matches_)
      wanted = wanted || Matches(match, info, unit::kDeviceClass, unit::kInterfaceClass);
    if (!wanted) return;
    const uint64_t key = next_device_key.fetch_add(1);
    known_.emplace(folded, Known{key, report});
    if (!report) return;
    const WinUsbApi* api = &api_;
    sink_->Arrived(key, [api, path, info]() { return OpenUnit(*api, path, info); });
  }

  void Left(const std::wstring& path) {
    std::lock_guard lock(mutex_);
    const auto it = known_.find(Folded(path));
    if (sink_ == nullptr || it == known_.end()) return;
    if (it->second.reported) sink_->Left(it->second.key);
    known_.erase(it);
  }

  // After it returns nothing reaches the sink.
  void Unwatch() {
    std::lock_guard lock(mutex_);
    sink_ = nullptr;
    known_.clear();
  }

 private:
  struct Known {
    uint64_t key;
    bool reported;  // false: present at Start without report_present; never reported either way
  };

  const WinUsbApi& api_;
  std::mutex mutex_;
  DeviceSink* sink_;
  const std::vector<WduMatch> matches_;
  std::map<std::wstring, Known> known_;
};

// The thread that owns the message-only window and its notification registration.
class Watcher {
 public:
  Watcher(const WinUsbApi& api, WatchState& state) : api_(api), state_(state) {}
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
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) return;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return;
    const auto* notice = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
    if (!IsEqualGUID(notice->dbcc_classguid, kUnitInterfaceGuid)) return;
    const std::wstring path(notice->dbcc_name);
    if (event == DBT_DEVICEARRIVAL) {
      state_.Arrived(path, true);
    } else {
      state_.Left(path);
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
    // Registered once per process; a second registration fails harmlessly.
    (void)RegisterClassExW(&window_class);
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
    {
      std::lock_guard lock(mutex_);
      window_ = window;
      ready_ = true;
    }
    ready_cv_.notify_all();
    if (window == nullptr) return;

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    std::lock_guard lock(mutex_);
    window_ = nullptr;
  }

  const WinUsbApi& api_;
  WatchState& state_;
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
    state_ = std::make_unique<WatchState>(*api_, sink, matches);
    watcher_ = std::make_unique<Watcher>(*api_, *state_);
    std::vector<std::wstring> present;
    if (!watcher_->Start() || !ListPresent(*api_, &present)) {
      Stop();
      return WDU_E_BACKEND;
    }
    for (const std::wstring& path : present) state_->Arrived(path, report_present);
    return WDU_OK;
  }

  void Stop() override {
    watcher_.reset();  // no notice arrives after this
    if (state_) state_->Unwatch();
    state_.reset();
  }

 private:
  const WinUsbApi* const api_;
  std::unique_ptr<WatchState> state_;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace

std::unique_ptr<Backend> MakeWinUsbBackend(const WinUsbApi* api) {
  return std::make_unique<WinUsbBackend>(api);
}

}  // namespace wdapi
