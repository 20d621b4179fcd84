// The program's acquisition engine: one for every panel, over the library bound by name. Its
// threads make every channel call; the panels' ticks and clicks reach the units only through it.
#pragma once

#include "pelcor/acquisition_engine.h"

namespace pelcor {

// The engine, made at the first use (on the GUI thread: the library's channel functions are bound
// there first, so that the engine's threads never bind).
AcquisitionEngine& Acquisition();

// Ends the engine's threads; the next Acquisition() makes a new engine. The main window calls it
// before it closes the driver connection, once every panel has stopped its channels.
void EndAcquisition();

// Options of the next engine made (before the first Acquisition()): the suites that step the
// virtual units' clock by hand ask for rounds on RoundNow only.
void SetAcquisitionOptions(const EngineOptions& options);

}  // namespace pelcor
