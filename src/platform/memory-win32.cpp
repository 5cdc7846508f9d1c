#include "platform/memory.h"

// Windows commits heap pages on first touch with no cheaper bulk call for
// private memory; the faults stay.
void prepareForWriting(void*, size_t) {}
