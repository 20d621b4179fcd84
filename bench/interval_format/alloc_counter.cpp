// Replaces the global operator new in its own translation unit: kept apart, the compiler never
// inlines the malloc/free pair into callers and mistakes it for a mismatched new/delete.
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace {
std::size_t g_allocations = 0;  // the benchmarks run on one thread
}  // namespace

std::size_t AllocationCount() {
  return g_allocations;
}

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
