// The run sequence: one start of the program, from banner to exit code.
#pragma once

#include <cstdint>
#include <string>

// Runs the program on its command tail (the line without the program's name);
// returns the process exit code: 0 when every step succeeded, 1 when the run
// reached its summary but a step failed, -1 for a refusal.
int32_t runProgram(std::string tail);

// "%02d:%02d:%02d" of the seconds, whole days dropped; a static buffer.
const char* formatElapsed(uint32_t seconds);
