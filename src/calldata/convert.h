// Unpacking and decoding of one call-data file.
#pragma once

#include <cstdint>

// Results of unpackCallDataFile besides a length (>= 0):
constexpr int32_t kUnpackOpenFailed = -1;    // the file cannot be opened for reading
constexpr int32_t kUnpackEmpty = -2;         // the file has 0 bytes
constexpr int32_t kUnpackSizeMismatch = -3;  // the stream holds more than its trailer
                                             // announces (a second member, a wrong
                                             // trailer): "Ошибка размера незапакованных данных."
constexpr int32_t kUnpackNoMemory = -4;      // no block of ISIZE + 1 bytes
constexpr int32_t kUnpackNotPlainGzip = -5;  // the first bytes are not 1F 8B 08 00
constexpr int32_t kUnpackGzopenFailed = -6;  // the checks passed but zlib cannot open it
// -100 - errnum: fewer bytes than the trailer announces, zlib's error number
// errnum (Z_STREAM_END when zlib names none): -101 ended early, -97 damaged
// data, -95 data cut short, -99 read error.

// Unpacks a gzip call-data file whole into the call-data buffer: its length
// (>= 0), or one of the negative codes above. Prints nothing.
int32_t unpackCallDataFile(const char* path);

// The unpacked content of the last successful unpacking; nullptr when none.
const uint8_t* callDataBuffer();

// Decodes the buffer's records into day files; the number of records converted.
int32_t convertCallData(uint32_t length);

// True when every record of the last convertCallData reached its day file and
// that file is on stable storage: only then may the source be deleted.
bool lastConversionDurable();
