// Keeps the modules that hold given code loaded while a driver connection is open: the kit's own
// and the one of the caller's handlers. On Windows a program may free the DLL that opened the
// connection (PELCORIO.dll) without ending it; the kit's threads would then run code, and call
// handlers, that has been unloaded. Held, the DLLs stay until WDU_Uninit. Elsewhere nothing is
// held: a library is unloaded there only after its connection has ended (pelcorio.h).
#pragma once

#include <vector>

namespace wdapi {

class ModuleHold {
 public:
  ModuleHold() = default;
  ~ModuleHold() = default;  // the kit's one instance lives until exit, when nothing is released
  ModuleHold(const ModuleHold&) = delete;
  ModuleHold& operator=(const ModuleHold&) = delete;

  // Holds the module that contains `code` (null: nothing). Never fails: a module that cannot be
  // held is simply not held.
  void Take(const void* code);
  // Lets go of every module held. The caller runs in a module still loaded by someone else: the
  // kit's callers hold it while they call WDU_Uninit.
  void Release();

 private:
  std::vector<void*> modules_;
};

}  // namespace wdapi
