// Hints about large buffers.
#pragma once

#include <cstddef>

// Asks the system to back the range with writable memory now, in one call
// instead of one page fault per page (in large pages where it can). Only a
// hint: ignored where unsupported.
void prepareForWriting(void* start, size_t size);
