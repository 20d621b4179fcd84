#include "pelcor/inheriting_mutex.h"

#if !defined(_WIN32)
#include <cerrno>
#include <cstdlib>
#endif

namespace pelcor {

#if defined(_WIN32)

InheritingMutex::InheritingMutex() = default;
InheritingMutex::~InheritingMutex() = default;
void InheritingMutex::lock() {
  mutex_.lock();
}
bool InheritingMutex::try_lock() {
  return mutex_.try_lock();
}
void InheritingMutex::unlock() {
  mutex_.unlock();
}

#else

InheritingMutex::InheritingMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // A system without the protocol keeps the default one: the lock still excludes, it only lends no
  // priority.
  const bool inheriting = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT) == 0 &&
                          pthread_mutex_init(&mutex_, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  if (!inheriting && pthread_mutex_init(&mutex_, nullptr) != 0) std::abort();
}

InheritingMutex::~InheritingMutex() {
  pthread_mutex_destroy(&mutex_);
}

void InheritingMutex::lock() {
  if (pthread_mutex_lock(&mutex_) != 0) std::abort();  // only a misuse fails: never go on unlocked
}

bool InheritingMutex::try_lock() {
  const int r = pthread_mutex_trylock(&mutex_);
  if (r != 0 && r != EBUSY) std::abort();
  return r == 0;
}

void InheritingMutex::unlock() {
  pthread_mutex_unlock(&mutex_);
}

#endif

}  // namespace pelcor
