#include "pelcor/thread_priority.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace pelcor {

const char* ThreadSchedulingName(ThreadScheduling scheduling) {
  return scheduling == ThreadScheduling::kRealTime ? "real-time" : "normal";
}

namespace {

bool RealTime(SchedPolicy policy) {
  return policy == SchedPolicy::kFifo || policy == SchedPolicy::kRoundRobin;
}

// RLIMIT_RTTIME at most `ceiling_us`; an unlimited or higher limit is brought down to it.
bool CapRtTime(SchedulingSystem& system, uint64_t ceiling_us) {
  uint64_t soft = 0;
  uint64_t hard = 0;
  if (!system.RtTimeLimit(&soft, &hard)) return false;
  if (hard <= ceiling_us) return true;
  return system.SetRtTimeLimit(std::min(soft, ceiling_us), ceiling_us);
}

// RealtimeKit's own defaults, for a service too old to tell them.
constexpr int32_t kServiceMaxPriority = 20;
constexpr int64_t kServiceRtTimeUs = 200'000;

bool AskRealtimeKit(SchedulingSystem& system) {
  const std::unique_ptr<RealtimeKit> kit = system.ConnectRealtimeKit();
  if (!kit) return false;
  int32_t max_priority = kServiceMaxPriority;
  int64_t max_rttime = kServiceRtTimeUs;
  (void)kit->MaxRealtimePriority(&max_priority);  // the service's own answer to the request decides
  (void)kit->RtTimeUsecMax(&max_rttime);
  const int priority = std::min(kRequestedPriority, static_cast<int>(max_priority));
  // The service refuses a process whose hard RLIMIT_RTTIME is above its ceiling.
  if (priority < 1 || max_rttime <= 0 || !CapRtTime(system, static_cast<uint64_t>(max_rttime))) return false;
  return kit->MakeThreadRealtime(system.ThreadId(), static_cast<uint32_t>(priority)) == 0;
}

}  // namespace

ThreadScheduling RequestRealTime(const CallerScheduling& creator, SchedulingSystem& system) {
  if (RealTime(creator.policy)) {
    // Threads of equal real-time priority are not time-sliced: a consumer formatting a long batch of
    // captures could hold a core that a visit waits for. Without the right to step up, the thread
    // stays at its maker's priority, which it inherited.
    (void)system.Set(creator.policy, std::min(creator.priority + 1, system.MaxPriority(creator.policy)));
  } else {
    const int allowed = system.RtPrioLimit();
    const bool granted =
        system.Set(SchedPolicy::kFifo, kRequestedPriority) ||
        (allowed > 0 && allowed < kRequestedPriority && system.Set(SchedPolicy::kFifo, allowed)) ||
        AskRealtimeKit(system);
    (void)granted;  // what the thread runs at is asked below, whoever granted it
  }
  return RealTime(system.Current().policy) ? ThreadScheduling::kRealTime : ThreadScheduling::kNormal;
}

#ifndef _WIN32

namespace {

int PosixPolicy(SchedPolicy policy) {
  switch (policy) {
    case SchedPolicy::kFifo:
      return SCHED_FIFO;
    case SchedPolicy::kRoundRobin:
      return SCHED_RR;
    case SchedPolicy::kOther:
      break;
  }
  return SCHED_OTHER;
}

uint64_t LimitUs(rlim_t limit) {
  return limit == RLIM_INFINITY ? SchedulingSystem::kUnlimited : static_cast<uint64_t>(limit);
}

rlim_t RlimUs(uint64_t us) {
  return us == SchedulingSystem::kUnlimited ? RLIM_INFINITY : static_cast<rlim_t>(us);
}

class Host final : public SchedulingSystem {
 public:
  CallerScheduling Current() override { return ThisThreadScheduling(); }
  int MaxPriority(SchedPolicy policy) override { return sched_get_priority_max(PosixPolicy(policy)); }
  bool Set(SchedPolicy policy, int priority) override {
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), PosixPolicy(policy), &param) == 0;
  }
  int RtPrioLimit() override {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0) return 0;
    return limit.rlim_cur == RLIM_INFINITY ? 99 : static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 99));
  }
  bool RtTimeLimit(uint64_t* soft_us, uint64_t* hard_us) override {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
    *soft_us = LimitUs(limit.rlim_cur);
    *hard_us = LimitUs(limit.rlim_max);
    return true;
  }
  bool SetRtTimeLimit(uint64_t soft_us, uint64_t hard_us) override {
    const rlimit limit{RlimUs(soft_us), RlimUs(hard_us)};
    return setrlimit(RLIMIT_RTTIME, &limit) == 0;
  }
  uint64_t ThreadId() override { return static_cast<uint64_t>(syscall(SYS_gettid)); }
  std::unique_ptr<RealtimeKit> ConnectRealtimeKit() override { return pelcor::ConnectRealtimeKit(); }
};

}  // namespace

CallerScheduling ThisThreadScheduling() {
  sched_param param{};
#if defined(SCHED_RESET_ON_FORK)
  // Asked of the kernel for this thread: the pthread call answers from what the library noted at
  // its first call, and RealtimeKit changes the thread's policy from outside. The kernel adds
  // SCHED_RESET_ON_FORK to the policy where it is set, as RealtimeKit sets it.
  const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  if (policy < 0 || sched_getparam(0, &param) != 0) return {};
#else
  int policy = SCHED_OTHER;
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return {};
#endif
  if (policy == SCHED_FIFO) return {SchedPolicy::kFifo, param.sched_priority};
  if (policy == SCHED_RR) return {SchedPolicy::kRoundRobin, param.sched_priority};
  return {};
}

SchedulingSystem& HostScheduling() {
  static Host host;
  return host;
}

ThreadScheduling RaiseThisThread(const CallerScheduling& creator) {
  return RequestRealTime(creator, HostScheduling());
}

#else

CallerScheduling ThisThreadScheduling() {
  return {};  // the request below does not depend on the maker's priority
}

std::unique_ptr<RealtimeKit> ConnectRealtimeKit(const char*) {
  return nullptr;
}

ThreadScheduling RaiseThisThread(const CallerScheduling&) {
  // Above every thread of a normal process, within the process's class; no right needed.
  (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);  // MMCSS decides the report
  // The multimedia class scheduler, where the system has it, moves the thread into the real-time
  // range for as long as it lives; the registration ends with the thread.
  HMODULE avrt = LoadLibraryW(L"avrt.dll");
  if (avrt == nullptr) return ThreadScheduling::kNormal;
  using SetCharacteristics = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
  const auto set = reinterpret_cast<SetCharacteristics>(
      reinterpret_cast<void (*)()>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW")));
  DWORD task_index = 0;
  if (set != nullptr && set(L"Pro Audio", &task_index) != nullptr) return ThreadScheduling::kRealTime;
  FreeLibrary(avrt);  // kept loaded while the thread is registered
  return ThreadScheduling::kNormal;
}

#endif

}  // namespace pelcor
