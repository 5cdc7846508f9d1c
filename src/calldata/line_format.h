// The run's line format: fixed-width columns or CSV.
#pragma once

// Builds the line format from runOptions.delimiter, lengthA and lengthB.
void buildLineFormat();
