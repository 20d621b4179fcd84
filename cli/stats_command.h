// `pelcor stats`: statistics, a histogram and on request the Allan deviation of the intervals of log
// files, each read with the format its first line names, and files written out again as csv.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "pelcor/capture_statistics.h"
#include "pelcor/interval_statistics.h"
#include "pelcor/log_reader.h"

namespace pelcor::cli {

// The first line (or the file this one continues), the figures and the histogram.
void PrintReport(const std::string& name, const LogData& data, const Statistics& stats,
                 const std::vector<HistogramBin>& histogram, std::ostream& out);

// The section `--adev` adds: one line per tau (seconds, sigma, N - 2m), or why there is none.
void PrintAllanDeviation(const LogData& data, const std::vector<AllanDeviation::Point>& points,
                         std::ostream& out);

}  // namespace pelcor::cli
