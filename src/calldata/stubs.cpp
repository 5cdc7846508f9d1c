// Placeholders until the conversion lands.
#include "calldata/line_format.h"
#include "calldata/local_directory.h"

// Gives callers fixed results without reading or writing anything.
void buildLineFormat() {}
int32_t processLocalDirectory() { return 0; }

#include "calldata/convert.h"

// Negative because 0 would pass for a valid content length.
int32_t unpackCallDataFile(const char*) { return -1; }
int32_t convertCallData(uint32_t) { return 0; }
bool lastConversionDurable() { return false; }
