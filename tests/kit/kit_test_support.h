// Shared by the kit's tests: a fixture that gives each test an empty virtual bus on the manual
// clock, with the handlers' record of what the kit reported.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "environment.h"
#include "kit_events.h"
#include "pelcor_config.h"
#include "wait_for.h"
#include "wdapi1021.h"
#include "wdapi1021_virtual.h"

namespace wdapi::virt::test {

using pelcor::testing::KitEvents;
using pelcor::testing::kWaitDeadline;
using pelcor::testing::WaitFor;

// Sets (or, for null, unsets) an environment variable for the length of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      pelcor::testing::SetEnv(name, value);
    } else {
      pelcor::testing::UnsetEnv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      pelcor::testing::SetEnv(name_.c_str(), old_->c_str());
    } else {
      pelcor::testing::UnsetEnv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class KitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pelcor::testing::UnsetEnv("PELCOR_VIRTUAL_UNITS");
    pelcor::testing::UnsetEnv("PELCOR_VIRTUAL_LATENCY_US");
    UnplugAll();
    UseVirtualBackend(true);
    UseManualClock(true);
  }
  void TearDown() override {
    if (driver_ != 0) {
      EXPECT_EQ(WDU_Uninit(driver_), WDU_OK);
    }
    driver_ = 0;
    UnplugAll();
    UseVirtualBackend(false);
    UseManualClock(false);
  }

  uint32_t Open(uint16_t vendor = PELCOR_VENDOR_ID, uint32_t options = WDU_INIT_REPORT_PRESENT) {
    match_ = WduMatch{vendor, PELCOR_PRODUCT_ID, 0, 0, {0, 0}};
    return WDU_Init(&driver_, &match_, 1, &rec_.table(), options);
  }

  KitEvents rec_;
  WduMatch match_{};
  WduDriver driver_ = 0;
};

}  // namespace wdapi::virt::test
