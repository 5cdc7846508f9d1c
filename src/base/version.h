// The program's version text, shown in the banner and the summary, and the
// commit of the sources it was built from.
#pragma once

constexpr const char* kVersion = "1.1";

// The commit the build was made from (40 hexadecimal digits), given when the
// build was configured; "unknown" when it could not be told.
const char* buildCommit();
