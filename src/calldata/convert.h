// Unpacking and decoding of one call-data file.
#pragma once

#include <cstdint>

// Unpacks a gzip call-data file whole into the call-data buffer: its length
// (>= 0), or a negative code (-1 open, -2 empty, -4 memory, -5 not plain gzip,
// -100 - zlib error, and the others documented beside the implementation).
int32_t unpackCallDataFile(const char* path);

// Decodes the buffer's records into day files; the number of records converted.
int32_t convertCallData(uint32_t length);

// True when every record of the last convertCallData reached its day file and
// that file is on stable storage: only then may the source be deleted.
bool lastConversionDurable();
