// Modes a, v and e: takes, converts and deletes the exchange's call-data files.
#pragma once

#include <cstdint>

// Number of files received; -1 when the remote data directory cannot be entered.
int32_t downloadCallData();
