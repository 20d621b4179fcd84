// A mutex for what a unit's thread shares with the front end's threads. The unit's thread may run
// at real-time priority while the thread that takes its captures runs time-shared; should the
// latter be preempted while it holds the lock (on a busy machine, for as long as the scheduler
// serves every other runnable process), the unit's thread would wait that long behind it and its
// FIFO could overflow. On POSIX systems this mutex uses priority inheritance: while a real-time
// thread waits for it, its holder runs at that thread's priority. Elsewhere it is a plain mutex.
#pragma once

#if defined(_WIN32)
#include <mutex>
#else
#include <pthread.h>
#endif

namespace pelcor {

class InheritingMutex {
 public:
  InheritingMutex();
  ~InheritingMutex();
  InheritingMutex(const InheritingMutex&) = delete;
  InheritingMutex& operator=(const InheritingMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
#if defined(_WIN32)
  std::mutex mutex_;
#else
  pthread_mutex_t mutex_;
#endif
};

}  // namespace pelcor
