/*
 * Returns the commit text given at compile time through VK_COMMIT, or "unknown" without it.
 */
#include "base/version.h"

#ifndef VK_COMMIT
#define VK_COMMIT "unknown"
#endif

const char* buildCommit() { return VK_COMMIT; }
