// Counts the program's heap allocations, so that a benchmark can report allocations per call.
#pragma once

#include <cstddef>

std::size_t AllocationCount();
