// The usage text.
#pragma once

#include "base/run_options.h"

// Prints the usage text and stops the option scan (clears options.keepParsing).
void printUsage(RunOptions& options);
