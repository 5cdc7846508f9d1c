// The system's source of randomness.
#pragma once

#include <cstddef>

// Fills bytes from the system's random source; false when it gives none.
bool systemRandomBytes(unsigned char* bytes, size_t size);
