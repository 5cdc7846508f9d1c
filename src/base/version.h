// The program's version text, shown in the banner and the summary.
#pragma once

constexpr const char* kVersion = "1.1";
