#include "acquisition.h"

#include <memory>

#include "pelcorio_binding.h"

namespace pelcor {
namespace {

EngineOptions& NextOptions() {
  static EngineOptions options;
  return options;
}

std::unique_ptr<AcquisitionEngine>& Engine() {
  static std::unique_ptr<AcquisitionEngine> engine;
  return engine;
}

}  // namespace

AcquisitionEngine& Acquisition() {
  std::unique_ptr<AcquisitionEngine>& engine = Engine();
  if (!engine) engine = std::make_unique<AcquisitionEngine>(BoundChannelFunctions(), NextOptions());
  return *engine;
}

void EndAcquisition() {
  Engine().reset();
}

void SetAcquisitionOptions(const EngineOptions& options) {
  NextOptions() = options;
}

}  // namespace pelcor
