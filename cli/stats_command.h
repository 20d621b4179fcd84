// `pelcor stats`: statistics, a histogram and on request the deviations of the capture times of log
// files, each read with the format its first line names, and files written out again as csv.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "pelcor/interval_statistics.h"
#include "pelcor/log_reader.h"
#include "pelcor/phase_deviations.h"
#include "pelcor/run_sidecar.h"

namespace pelcor::cli {

// The run as the file's sidecar tells it (when it has one), the first line (or the file this one
// continues), the figures and the histogram.
void PrintReport(const std::string& name, const LogData& data, const std::optional<RunSidecar>& sidecar,
                 const Statistics& stats, const std::vector<HistogramBin>& histogram, std::ostream& out);

// The section `--adev`, `--mdev`, `--tdev` or `--hdev` adds: its title (which names the gaps, if
// any, whose terms were left out), then one line per tau (seconds, the deviation, the terms kept),
// or why there is none.
void PrintDeviation(Deviation kind, const std::vector<PhaseDeviations::Point>& points, uint64_t gaps,
                    std::ostream& out);

}  // namespace pelcor::cli
