// The run sequence: one start of the program, from banner to exit code.
#pragma once

#include <cstdint>
#include <string>

#include "base/run_status.h"
#include "calldata/convert.h"

// Runs the program on its command tail (the line without the program's name);
// returns the process exit code: 0 when every step succeeded, 1 when the run
// reached its summary but a step failed, -1 for a refusal.
int32_t runProgram(std::string tail);

// How a run ended, for the exit code, the run log and the status file.
struct RunEnd {
  int32_t code = -1;
  RunOutcome outcome = RunOutcome::refused;
  FilesTally tally;
};

// The exit code and outcome of a run that reached its summary, from its tally
// and how far it got: connected to the exchange, the remote data directory
// missing, call-data files asked for (a mode was given).
void settleEnd(RunEnd& end, bool connected, bool missingDirectory, bool fetching);
