// The status file for monitoring: the last run's outcome in the textfile
// format of the Prometheus node exporter, replaced whole at each run's end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum class RunOutcome {
  done,            // every step succeeded (exit code 0)
  nothingToFetch,  // no call-data file at all, nothing failed (-1)
  failedSteps,     // a step failed (1), or a remote directory is missing (-1)
  refused,         // ended before any work: the command line, settings, a busy folder (-1)
};

// The outcome's label value: "done", "nothing_to_fetch", "failed_steps", "refused".
const char* outcomeName(RunOutcome outcome);

struct RunStatus {
  int64_t endTime = 0;   // seconds since 1970, UTC
  int32_t exitCode = 0;  // as the shell sees it: 0, 1 or 255
  RunOutcome outcome = RunOutcome::refused;
  int32_t filesFound = 0;
  int32_t filesConverted = 0;
  int64_t callsConverted = 0;
  int32_t failedSteps = 0;
};

// The program's own name from its executable's path, without folder and ".exe".
std::string programName(const std::string& executable);

// The file's text for status; lastSuccess is the end of the last run that
// did or found nothing to do without a failure (0: none yet).
std::string runStatusText(const std::string& program, const RunStatus& status, int64_t lastSuccess);

// The last success time a status text holds; 0 when it holds none.
int64_t lastSuccessIn(const std::string& text);

// Writes the status beside its former self and renames it over that, keeping
// the former last success time when this run is no success. False when it
// cannot be written whole; the former file is then removed too.
bool writeRunStatus(const std::string& path, const std::string& program, const RunStatus& status);

// What must still be written when the process is about to end from deep inside
// a step (a server that stopped answering), without the run's own end: the
// run log's last line and the status file. Set by the run; empty by default.
void setAbruptEndHandler(std::function<void()> handler);
// Calls the handler once, if any.
void recordAbruptEnd();
