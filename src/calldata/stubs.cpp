// Placeholders until the conversion lands.
#include "calldata/line_format.h"
#include "calldata/local_directory.h"

void buildLineFormat() {}
int32_t processLocalDirectory() { return 0; }
