// The report `pelcor stats` prints for one log file.
#pragma once

#include <ostream>
#include <string>

#include "pelcor/interval_statistics.h"
#include "pelcor/log_reader.h"

namespace pelcor::cli {

// The first line, the figures and a histogram of `bins` bins.
void PrintReport(const std::string& name, LogData& data, const Statistics& stats, int bins,
                 std::ostream& out);

}  // namespace pelcor::cli
