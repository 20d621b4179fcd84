// The scheduling request of the engine's threads against a stand-in for the system's calls, the
// RealtimeKit client against a small D-Bus service of the test's own on a private socket, and the
// lock that lends a waiting real-time thread's priority to its holder.
#include "pelcor/thread_priority.h"

#include "pelcor/inheriting_mutex.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#endif

namespace {

using pelcor::CallerScheduling;
using pelcor::SchedPolicy;
using pelcor::SchedulingSystem;
using pelcor::ThreadScheduling;

constexpr uint64_t kUnlimited = SchedulingSystem::kUnlimited;

// What the stand-in grants; every call it takes goes into `events`, in order.
struct Grants {
  int direct_up_to = 0;  // the highest priority a direct request gets; 0: refused
  int rtprio_limit = 0;  // RLIMIT_RTPRIO
  uint64_t rttime_soft = kUnlimited;
  uint64_t rttime_hard = kUnlimited;
  bool rttime_settable = true;
  bool kit_present = false;  // a RealtimeKit answers on the bus
  // The ceilings FakeKit reports; kit_rttime_max also decides, against the hard limit, whether it
  // grants.
  int32_t kit_max_priority = 20;
  int64_t kit_rttime_max = 200'000;
  // Whether FakeKit may grant at all; a grant also needs the hard RLIMIT_RTTIME at or below
  // kit_rttime_max.
  bool kit_grants = false;
};

class FakeSystem;

// Reads its answers from the FakeSystem's grants and logs into the same events, so bus calls and
// system calls are checked as one sequence; it keeps a reference and must not outlive that
// FakeSystem.
class FakeKit final : public pelcor::RealtimeKit {
 public:
  explicit FakeKit(FakeSystem& system) : system_(system) {}
  int MaxRealtimePriority(int32_t* priority) override;
  int RtTimeUsecMax(int64_t* usec) override;
  int MakeThreadRealtime(uint64_t thread_id, uint32_t priority) override;

 private:
  FakeSystem& system_;
};

class FakeSystem final : public SchedulingSystem {
 public:
  FakeSystem(Grants granted, CallerScheduling creator) : grants(granted), now(creator) {}
  CallerScheduling Current() override { return now; }
  int MaxPriority(SchedPolicy) override { return 99; }
  // A request is granted when its priority is at most direct_up_to, whatever the policy; a grant
  // becomes what Current reports next.
  bool Set(SchedPolicy policy, int priority) override {
    const bool ok = priority <= grants.direct_up_to;
    events.push_back("set " + Name(policy) + " " + std::to_string(priority) + (ok ? "" : " refused"));
    if (ok) now = {policy, priority};
    return ok;
  }
  int RtPrioLimit() override { return grants.rtprio_limit; }
  bool RtTimeLimit(uint64_t* soft_us, uint64_t* hard_us) override {
    *soft_us = grants.rttime_soft;
    *hard_us = grants.rttime_hard;
    return true;
  }
  bool SetRtTimeLimit(uint64_t soft_us, uint64_t hard_us) override {
    events.push_back("rttime " + std::to_string(soft_us) + "/" + std::to_string(hard_us) +
                     (grants.rttime_settable ? "" : " refused"));
    if (!grants.rttime_settable) return false;
    grants.rttime_soft = soft_us;
    grants.rttime_hard = hard_us;
    return true;
  }
  // A fixed thread ID, so the expected events can name it as "kit make 4242 ...".
  uint64_t ThreadId() override { return 4242; }
  std::unique_ptr<pelcor::RealtimeKit> ConnectRealtimeKit() override {
    events.push_back(grants.kit_present ? "kit" : "no kit");
    if (!grants.kit_present) return nullptr;
    return std::make_unique<FakeKit>(*this);
  }

  static std::string Name(SchedPolicy policy) {
    return policy == SchedPolicy::kFifo ? "fifo" : policy == SchedPolicy::kRoundRobin ? "rr" : "other";
  }

  Grants grants;
  CallerScheduling now;
  std::vector<std::string> events;
};

int FakeKit::MaxRealtimePriority(int32_t* priority) {
  *priority = system_.grants.kit_max_priority;
  return 0;
}
int FakeKit::RtTimeUsecMax(int64_t* usec) {
  *usec = system_.grants.kit_rttime_max;
  return 0;
}
// With the default unlimited hard limit this refuses unless the limit was lowered first; in the
// case "RLIMIT_RTTIME within RealtimeKit's ceiling stays", hard 100,000 against a ceiling of
// 200,000 passes untouched.
int FakeKit::MakeThreadRealtime(uint64_t thread_id, uint32_t priority) {
  // The service looks at the process's hard limit, as RealtimeKit does.
  const bool ok = system_.grants.kit_grants &&
                  system_.grants.rttime_hard <= static_cast<uint64_t>(system_.grants.kit_rttime_max);
  system_.events.push_back("kit make " + std::to_string(thread_id) + " " + std::to_string(priority) +
                           (ok ? "" : " refused"));
  if (ok) system_.now = {SchedPolicy::kRoundRobin, static_cast<int>(priority)};
  return ok ? 0 : -1;
}

struct RequestCase {
  const char* name;
  CallerScheduling creator;
  Grants grants;
  ThreadScheduling expected;
  std::vector<std::string> events;
};

TEST(ThreadPriority, RequestFollowsWhatTheSystemGrants) {
  // Read from the events: SCHED_FIFO 10 is tried first; if refused, a nonzero RLIMIT_RTPRIO below
  // 10 is tried as the priority; then RealtimeKit, with RLIMIT_RTTIME lowered to its ceiling when
  // the hard limit is above it and priority 10 capped at its maximum, so ceilings 4 and 50,000
  // give "rttime 50000/50000" and "kit make 4242 4". A real-time creator asks one step above its
  // own priority in its own policy, and stays real-time when refused.
  const RequestCase cases[] = {
      {"direct grant (capability or RLIMIT_RTPRIO >= 10)",
       {},
       {.direct_up_to = 99, .rtprio_limit = 10},
       ThreadScheduling::kRealTime,
       {"set fifo 10"}},
      {"RLIMIT_RTPRIO 5: the limit's priority",
       {},
       {.direct_up_to = 5, .rtprio_limit = 5},
       ThreadScheduling::kRealTime,
       {"set fifo 10 refused", "set fifo 5"}},
      {"RLIMIT_RTTIME within RealtimeKit's ceiling stays",
       {},
       {.rttime_soft = 50'000, .rttime_hard = 100'000, .kit_present = true, .kit_grants = true},
       ThreadScheduling::kRealTime,
       {"set fifo 10 refused", "kit", "kit make 4242 10"}},
      {"refused, RealtimeKit grants",
       {},
       {.kit_present = true, .kit_grants = true},
       ThreadScheduling::kRealTime,
       {"set fifo 10 refused", "kit", "rttime 200000/200000", "kit make 4242 10"}},
      {"RealtimeKit's lower ceilings",
       {},
       {.kit_present = true, .kit_max_priority = 4, .kit_rttime_max = 50'000, .kit_grants = true},
       ThreadScheduling::kRealTime,
       {"set fifo 10 refused", "kit", "rttime 50000/50000", "kit make 4242 4"}},
      {"RealtimeKit refuses",
       {},
       {.kit_present = true},
       ThreadScheduling::kNormal,
       {"set fifo 10 refused", "kit", "rttime 200000/200000", "kit make 4242 10 refused"}},
      {"no RealtimeKit on the bus", {}, {}, ThreadScheduling::kNormal, {"set fifo 10 refused", "no kit"}},
      {"RLIMIT_RTTIME cannot be lowered: RealtimeKit is not asked",
       {},
       {.rttime_settable = false, .kit_present = true, .kit_grants = true},
       ThreadScheduling::kNormal,
       {"set fifo 10 refused", "kit", "rttime 200000/200000 refused"}},
      {"real-time maker: one step above, limits untouched",
       {SchedPolicy::kRoundRobin, 20},
       {.direct_up_to = 99},
       ThreadScheduling::kRealTime,
       {"set rr 21"}},
      {"real-time maker, step refused: its priority, inherited",
       {SchedPolicy::kFifo, 30},
       {},
       ThreadScheduling::kRealTime,
       {"set fifo 31 refused"}},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system(c.grants, c.creator);
    EXPECT_EQ(pelcor::RequestRealTime(c.creator, system), c.expected);
    EXPECT_EQ(system.events, c.events);
  }
}

TEST(ThreadPriority, NamesAndNote) {
  EXPECT_STREQ(pelcor::ThreadSchedulingName(ThreadScheduling::kRealTime), "real-time");
  EXPECT_STREQ(pelcor::ThreadSchedulingName(ThreadScheduling::kNormal), "normal");
  EXPECT_NE(std::string(pelcor::kNormalSchedulingNote).find("\"Real-time scheduling\""), std::string::npos);
}

#ifndef _WIN32

// RealtimeKit's interface served by the test on a socket of its own, spoken to directly (no bus).
class FakeRealtimeKitService {
 public:
  // Makes a private folder with mkdtemp, listens on a Unix socket named bus inside it, and serves
  // from a thread of its own until destroyed.
  explicit FakeRealtimeKitService(bool grants) : grants_(grants) {
    char folder[] = "/tmp/pelcor-rtkit-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/bus";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeRealtimeKitService() {
    // stop_ is set before the listener is shut down: shutdown makes a waiting accept4 fail, which
    // ends Serve, and a connection being served ends its loop on stop_, so the join returns.
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  std::string Address() const { return "unix:path=" + path_; }

  // Written by the serving thread in Make and read by the test after the call, hence atomic.
  std::atomic<uint64_t> thread_id{0};
  std::atomic<uint32_t> priority{0};

 private:
  // Fixed answers, 15 here and 150,000 below, which the client test expects to read back.
  static int GetMaxPriority(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                            sd_bus_error*) {
    return sd_bus_message_append(reply, "i", int32_t{15});
  }
  static int GetRtTimeMax(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                          sd_bus_error*) {
    return sd_bus_message_append(reply, "x", int64_t{150'000});
  }
  static int Make(sd_bus_message* call, void* self_ptr, sd_bus_error* error) {
    auto* self = static_cast<FakeRealtimeKitService*>(self_ptr);
    uint64_t thread = 0;
    uint32_t prio = 0;
    // The thread ID as a 64-bit and the priority as a 32-bit unsigned value, matching the method's
    // signature "tu".
    const int r = sd_bus_message_read(call, "tu", &thread, &prio);
    if (r < 0) return r;
    // Recorded before the grant is decided, so a refusing service still shows what it was asked.
    self->thread_id = thread;
    self->priority = prio;
    // A refusal reaches the client as an EPERM error reply.
    if (!self->grants_) return sd_bus_error_set_errno(error, EPERM);
    return sd_bus_reply_method_return(call, "");
  }

  // One connection at a time, until the test ends; each wait is bounded.
  void Serve() {
    // Two constant properties and one method, served at RealtimeKit's object path and interface
    // name, which the client addresses.
    static const sd_bus_vtable kTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("MaxRealtimePriority", "i", GetMaxPriority, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("RTTimeUSecMax", "x", GetRtTimeMax, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("MakeThreadRealtime", "tu", "", Make, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};
    while (!stop_) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails once the destructor shuts the listener down, and that ends the thread.
      if (fd < 0) return;
      sd_bus* bus = nullptr;
      sd_id128_t id{};
      (void)sd_id128_randomize(&id);  // any server ID will do
      // The accepted socket becomes a server-side bus connection with a random server ID; on any
      // failure it is dropped and the next connection awaited.
      if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, fd, fd) < 0 || sd_bus_set_server(bus, 1, id) < 0 ||
          sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/RealtimeKit1",
                                   "org.freedesktop.RealtimeKit1", kTable, this) < 0 ||
          sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        close(fd);
        continue;
      }
      // At most 400 turns with waits of up to 25 ms each, so an idle client holds the service for
      // about ten seconds at most, and stop_ is seen between turns.
      for (int turns = 0; !stop_ && turns < 400; ++turns) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;                            // the client has gone
        if (r == 0) (void)sd_bus_wait(bus, 25'000);  // bounded: the end is polled
      }
      // Pending replies are flushed before the connection closes.
      sd_bus_flush_close_unref(bus);
    }
  }

  bool grants_;
  std::string folder_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RealtimeKitClient, SpeaksTheServiceInterface) {
  // Either way the client must read both properties and pass the thread ID and priority through;
  // only the call's result tells a refusal, as a nonzero return.
  for (const bool grants : {true, false}) {
    SCOPED_TRACE(grants ? "granting service" : "refusing service");
    FakeRealtimeKitService service(grants);
    const std::unique_ptr<pelcor::RealtimeKit> kit = pelcor::ConnectRealtimeKit(service.Address().c_str());
    ASSERT_NE(kit, nullptr);
    int32_t priority = 0;
    int64_t rttime = 0;
    EXPECT_EQ(kit->MaxRealtimePriority(&priority), 0);
    EXPECT_EQ(priority, 15);
    EXPECT_EQ(kit->RtTimeUsecMax(&rttime), 0);
    EXPECT_EQ(rttime, 150'000);
    const int r = kit->MakeThreadRealtime(777, 9);
    EXPECT_EQ(r == 0, grants) << r;
    EXPECT_EQ(service.thread_id.load(), 777u);
    EXPECT_EQ(service.priority.load(), 9u);
  }
}

TEST(RealtimeKitClient, NoServiceNoConnection) {
  EXPECT_EQ(pelcor::ConnectRealtimeKit("unix:path=/nonexistent/pelcor-rtkit"), nullptr);
}

// A thread that RealtimeKit made real-time (SCHED_RR with SCHED_RESET_ON_FORK, set from outside the
// thread library) is told as real-time, also after the thread asked once before.
TEST(ThreadPriority, APolicySetFromOutsideIsToldAsItIs) {
  std::atomic<int> refused{-1};
  pelcor::CallerScheduling before, after;
  // A fresh thread takes the change, so the test's own thread keeps its scheduling;
  // sched_setscheduler with pid 0 changes the calling thread without the thread library, with
  // SCHED_RESET_ON_FORK or-ed into the policy.
  std::thread([&] {
    before = pelcor::ThisThreadScheduling();
    const sched_param param{1};
    refused = sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param);
    after = pelcor::ThisThreadScheduling();
  }).join();
  if (refused != 0) GTEST_SKIP() << "no real-time thread may be made here (no CAP_SYS_NICE)";
  EXPECT_EQ(before.policy, SchedPolicy::kOther);
  EXPECT_EQ(after.policy, SchedPolicy::kRoundRobin);
  EXPECT_EQ(after.priority, 1);
}

// The kernel's effective priority of a thread of this process (field 18 of its stat): nice + 20 for
// a time-shared thread, -1 - priority for a real-time one, a lent priority included.
int EffectivePriority(pid_t thread_id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread_id) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // past the name, which may hold spaces
  std::string field;
  // After the name the first field is field 3, so the loop stops with field 18 read into field.
  for (int i = 3; i <= 18 && fields >> field; ++i) {
  }
  return std::stoi(field);
}

// A time-shared thread that holds the lock while a real-time thread waits for it runs at the
// waiter's priority until it lets go: a consumer preempted on a busy machine cannot keep a unit's
// thread from its FIFO for longer than it holds the lock.
TEST(InheritingMutex, ATimeSharedHolderRunsAtTheWaitersPriority) {
  pelcor::InheritingMutex mutex;
  std::atomic<pid_t> holder_id{0};
  std::atomic<bool> release{false};
  // Takes the lock before anything else and publishes its kernel thread ID, then holds the lock
  // until told to release it.
  std::thread holder([&] {
    std::lock_guard lock(mutex);
    holder_id = gettid();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // One deadline bounds both waits below, for the holder's ID and for the lent priority.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (holder_id == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The holder's time-shared priority before any waiter: nice + 20, so 20 at nice 0.
  const int normal = EffectivePriority(holder_id);

  // Stays -1 until the waiter has tried to become SCHED_FIFO 10, then holds its result, 0 when
  // granted.
  std::atomic<int> refused{-1};
  std::atomic<bool> locked{false};
  std::thread waiter([&] {
    const sched_param param{10};
    refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (refused != 0) return;
    std::lock_guard lock(mutex);
    locked = true;
  });
  while (refused == -1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Polls until the holder's priority moves from its own, which happens once the real-time waiter
  // blocks on the lock.
  int lent = normal;
  while (refused == 0 && lent == normal && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lent = EffectivePriority(holder_id);
  }
  // Released only after the measurement and before the joins, since the waiter cannot finish while
  // the holder keeps the lock.
  release = true;
  holder.join();
  waiter.join();
  if (refused != 0) GTEST_SKIP() << "no real-time thread may be made here (no CAP_SYS_NICE)";
  EXPECT_GE(normal, 0);
  // A lent SCHED_FIFO 10 shows as -1 - 10 = -11.
  EXPECT_EQ(lent, -11) << "the holder's priority while SCHED_FIFO 10 waited (it was " << normal << ")";
  EXPECT_TRUE(locked);
  // The test's own thread, time-shared as the holder was, must read the priority the holder had
  // before anything was lent.
  EXPECT_EQ(EffectivePriority(gettid()), normal);
}

#endif

}  // namespace
