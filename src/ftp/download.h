// Modes a, v and e: takes, converts and deletes the exchange's call-data files.
#pragma once

#include <string>

#include "road/road.h"

struct RunOptions;
// exchange: which exchange the run's settings name (exchangeIdentity).
DownloadSettings downloadSettings(const RunOptions& options, const std::string& exchange);

class FtpClient;
// Takes every call-data file of the exchange's data directory (over ftp, the
// open session; nullptr when none) into the data directory and converts it.
// files: the number received, -1 when the remote data directory cannot be entered.
FilesTally downloadCallData(FtpClient* ftp, const DownloadSettings& settings);
