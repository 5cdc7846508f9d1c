// The block itself, alone in its file: initialised, writable data, so that it
// stands in the executable's file and is read from memory at run time.
#include "cli/settings.h"

extern "C" {
#if defined(__GNUC__)
__attribute__((used))
#endif
unsigned char vk4820SettingsBlock[kSettingsBlockSize] = {
    // 62-byte locator
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 'v', 'k',
    '4', '8', '2', '0', ' ', 'c', 'o', 'n', 'n', 'e', 'c', 't', 'i', 'o', 'n', ' ', 's', 'e', 't',
    't', 'i', 'n', 'g', 's', 0x7E, 0x5A, 0x01, 0xF0, 0x33, 0x00,
    // two fixed bytes, then the unset mark at offset 64
    0x56, 0x4B, 0xFF};
}

const volatile unsigned char* settingsBlock() { return vk4820SettingsBlock; }
