// Modes a, v and e: takes, converts and deletes the exchange's call-data files.
#pragma once

#include "road/road.h"

struct RunOptions;
DownloadSettings downloadSettings(const RunOptions& options);

// Takes every call-data file of the exchange's data directory into the data
// directory and converts it. files: the number received, -1 when the remote
// data directory cannot be entered.
FilesTally downloadCallData(const DownloadSettings& settings);
