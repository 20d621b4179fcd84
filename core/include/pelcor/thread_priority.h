/* The scheduling the engine's unit threads ask for: real-time where the system grants it to the
 * user, the ordinary time-shared scheduling otherwise. A FIFO of 512 entries lasts 25.6 ms at
 * 20 kHz; a thread at ordinary priority beside a CPU-bound process can be kept from its visit
 * longer than that, a real-time thread cannot.
 *
 * Linux: a thread asks the kernel directly (allowed by RLIMIT_RTPRIO, which a limits.d entry for a
 * group can grant, or by CAP_SYS_NICE), and where that is refused asks RealtimeKit, the freedesktop
 * service on the system bus that hands real-time scheduling to the threads of the user at the seat.
 * Before either, RLIMIT_RTTIME is set where it is unlimited (and lowered to what RealtimeKit accepts
 * before asking it): a real-time thread that runs that long without sleeping is stopped by the
 * kernel, so a fault cannot hold a core for good. The unit threads sleep between visits and never
 * come near it. A thread made by a thread that already runs real-time (a program started under
 * `chrt`) steps one priority above its maker and leaves the limits alone.
 *
 * Windows: the thread takes THREAD_PRIORITY_TIME_CRITICAL within the process's class (no right
 * needed) and joins the multimedia class scheduler's "Pro Audio" task where the system has it
 * (avrt.dll), which moves it into the real-time range; only the latter counts as real-time.
 *
 * A refusal is never an error: the thread then runs as it was made, and the result says so.
 */
#pragma once

#include <cstdint>
#include <memory>

namespace pelcor {

enum class ThreadScheduling : uint8_t {
  kNormal = 0,    // time-shared, as every ordinary thread
  kRealTime = 1,  // a real-time policy (SCHED_FIFO, SCHED_RR) or MMCSS's real-time range
};

// "normal" or "real-time": the word every front end shows.
const char* ThreadSchedulingName(ThreadScheduling scheduling);

// The one line a front end shows when the engine got normal scheduling: where the user guide tells
// how to get real-time.
inline constexpr const char kNormalSchedulingNote[] =
    "the engine runs at normal priority: a busy machine can make it lose captures; "
    "docs/user-guide.md, \"Real-time scheduling\", tells how to get real-time";

// The priority the engine's threads ask for: modest, below the kernel's own threads and audio
// servers, above every time-shared thread.
inline constexpr int kRequestedPriority = 10;

// RealtimeKit's interface (org.freedesktop.RealtimeKit1 on /org/freedesktop/RealtimeKit1). Every
// call returns 0 or a negative errno; a failure leaves the output alone.
class RealtimeKit {
 public:
  virtual ~RealtimeKit() = default;
  virtual int MaxRealtimePriority(int32_t* priority) = 0;
  virtual int RtTimeUsecMax(int64_t* usec) = 0;
  // Gives the thread `thread_id` (the kernel's ID, gettid) of the caller's process SCHED_RR at
  // `priority`.
  virtual int MakeThreadRealtime(uint64_t thread_id, uint32_t priority) = 0;
};

// RealtimeKit over sd-bus: on the system bus when `address` is null, else on the D-Bus peer at
// `address` (a D-Bus address, "unix:path=..."), spoken to directly without a bus in between. Each
// call waits for its answer for 2 s at most. Null when no connection could be made (no bus, or a
// build without sd-bus).
std::unique_ptr<RealtimeKit> ConnectRealtimeKit(const char* address = nullptr);

enum class SchedPolicy : uint8_t { kOther, kFifo, kRoundRobin };

// The scheduling of the thread that makes a unit's thread, taken on that thread.
struct CallerScheduling {
  SchedPolicy policy = SchedPolicy::kOther;
  int priority = 0;
};
CallerScheduling ThisThreadScheduling();

// The system's calls a request makes, for the calling thread and its process. The host's are
// HostScheduling(); tests put their own in its place.
class SchedulingSystem {
 public:
  virtual ~SchedulingSystem() = default;
  virtual CallerScheduling Current() = 0;
  virtual int MaxPriority(SchedPolicy policy) = 0;
  // False when the system refuses.
  virtual bool Set(SchedPolicy policy, int priority) = 0;
  virtual int RtPrioLimit() = 0;  // RLIMIT_RTPRIO's soft limit
  // RLIMIT_RTTIME in microseconds; kUnlimited for RLIM_INFINITY. False when it cannot be read/set.
  static constexpr uint64_t kUnlimited = UINT64_MAX;
  virtual bool RtTimeLimit(uint64_t* soft_us, uint64_t* hard_us) = 0;
  virtual bool SetRtTimeLimit(uint64_t soft_us, uint64_t hard_us) = 0;
  virtual uint64_t ThreadId() = 0;
  virtual std::unique_ptr<RealtimeKit> ConnectRealtimeKit() = 0;
};
#ifndef _WIN32
SchedulingSystem& HostScheduling();
#endif

// The request, as described above, for the calling thread made by a thread scheduled as `creator`.
// Returns what the thread runs at afterwards.
ThreadScheduling RequestRealTime(const CallerScheduling& creator, SchedulingSystem& system);

// The request on this system for the calling thread: RequestRealTime with the host's calls, or on
// Windows the time-critical priority and MMCSS.
ThreadScheduling RaiseThisThread(const CallerScheduling& creator);

}  // namespace pelcor
