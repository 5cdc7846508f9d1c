// Mode l: converts every "*.dat" file of the data directory.
#pragma once

#include <cstdint>

// Number of call-data files found (each processed); 0 when none.
int32_t processLocalDirectory();
