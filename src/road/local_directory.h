// Mode l: converts every "*.dat" file of the data directory.
#pragma once

#include "calldata/convert.h"

// Every call-data file of the data directory converted into its day files;
// files is 0 when there is none.
FilesTally processLocalDirectory(const ConversionSettings& settings);
