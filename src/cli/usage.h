// The usage text.
#pragma once

// Prints the usage text and stops the option scan (clears keepParsing).
void printUsage();
