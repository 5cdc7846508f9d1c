// Packs the directive list and puts it into the exchange's task directory.
#pragma once

#include <cstdint>

// 1 when the package was written and its transfer attempted; -1 remote
// directory not entered; -2 package not created.
int32_t uploadDirectives();
