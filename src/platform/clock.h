// The local time of the system's zone, safe to ask from several threads.
#pragma once

#include <cstdint>
#include <ctime>

// The broken-down local time of t (seconds since 1970, UTC); false when the
// system cannot convert it.
bool localTimeOf(int64_t t, std::tm& out);
