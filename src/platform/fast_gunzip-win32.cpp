#include "platform/fast_gunzip.h"

// The Windows build inflates with the zlib it links.
std::unique_ptr<FastGunzip> FastGunzip::open(int, uint32_t) { return nullptr; }

#if VK_TEST_HOOKS
void allowFastGunzip(bool) {}
#endif
