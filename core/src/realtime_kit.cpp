// RealtimeKit over sd-bus. Built on Linux only; elsewhere thread_priority.cpp answers "no service".
#include <systemd/sd-bus.h>

#include "pelcor/thread_priority.h"

namespace pelcor {

namespace {

// Bus name, object path and interface under which the RealtimeKit service is reached.
constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
constexpr const char* kInterface = "org.freedesktop.RealtimeKit1";
// Two seconds, in the microseconds sd_bus_set_method_call_timeout expects, so an unanswering
// service cannot hold a call forever.
constexpr uint64_t kCallTimeoutUs = 2'000'000;

class SdBusRealtimeKit final : public RealtimeKit {
 public:
  // `destination` is null on a direct connection to the service, which has no bus to route by name.
  SdBusRealtimeKit(sd_bus* bus, const char* destination) : bus_(bus), destination_(destination) {}
  // Sends anything still queued, closes the connection and drops this object's reference to it.
  ~SdBusRealtimeKit() override { sd_bus_flush_close_unref(bus_); }
  SdBusRealtimeKit(const SdBusRealtimeKit&) = delete;
  SdBusRealtimeKit& operator=(const SdBusRealtimeKit&) = delete;

  // 'i' and 'x' are the D-Bus codes for 32-bit and 64-bit signed integers; each must match the C
  // type behind the out pointer.
  int MaxRealtimePriority(int32_t* priority) override {
    return Property("MaxRealtimePriority", 'i', priority);
  }
  int RtTimeUsecMax(int64_t* usec) override { return Property("RTTimeUSecMax", 'x', usec); }

  // Signature "tu" is a 64-bit unsigned thread ID and a 32-bit unsigned priority. The reply
  // carries nothing, so only a negative sd-bus result is passed on.
  int MakeThreadRealtime(uint64_t thread_id, uint32_t priority) override {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus_, destination_, kPath, kInterface, "MakeThreadRealtime", &error,
                                     nullptr, "tu", thread_id, priority);
    sd_bus_error_free(&error);
    return r < 0 ? r : 0;
  }

 private:
  template <class T>
  int Property(const char* name, char type, T* out) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Reading into a local leaves *out untouched when the call fails.
    T value{};
    const int r =
        sd_bus_get_property_trivial(bus_, destination_, kPath, kInterface, name, &error, type, &value);
    sd_bus_error_free(&error);
    if (r < 0) return r;
    *out = value;
    return 0;
  }

  sd_bus* bus_;
  const char* destination_;
};

}  // namespace

// With no address, it opens the system bus and routes calls to the service by name. With an
// address, it opens a connection there and sends without a destination.
std::unique_ptr<RealtimeKit> ConnectRealtimeKit(const char* address) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (address == nullptr) {
    r = sd_bus_open_system(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address);
    if (r >= 0) r = sd_bus_start(bus);
  }
  // Each step runs only if the one before it succeeded. On any failure the partly made bus is
  // dropped; sd_bus_unref accepts null, so this also covers an open that never produced a bus.
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
  if (r < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return std::make_unique<SdBusRealtimeKit>(bus, address == nullptr ? kService : nullptr);
}

}  // namespace pelcor
