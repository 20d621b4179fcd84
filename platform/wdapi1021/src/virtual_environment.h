// The two environment variables that put virtual units on the bus, read where the kit needs them.
// Their syntax and parsing: wdapi1021_virtual.h, virtual_environment.cpp.
#pragma once

#include "wdapi1021_virtual.h"

namespace wdapi::virt {

inline constexpr char kUnitsVariable[] = "PELCOR_VIRTUAL_UNITS";
inline constexpr char kLatencyVariable[] = "PELCOR_VIRTUAL_LATENCY_US";

// ReadEnvironment of the process's current values.
EnvironmentRequest ReadProcessEnvironment();

}  // namespace wdapi::virt
