// Mode l: converts every "*.dat" file of the data directory.
#pragma once

#include <string>

#include "calldata/convert.h"

// Every call-data file of the data directory converted into its day files;
// files is 0 when there is none. exchange: the configured exchange's
// identity (empty without settings), which the journal's entries carry;
// former: what they carried before the copy had an identity (empty: none).
FilesTally processLocalDirectory(const ConversionSettings& settings,
                                 const std::string& exchange = std::string(),
                                 const std::string& former = std::string());
