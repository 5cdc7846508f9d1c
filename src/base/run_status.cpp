/*
 * Turns a run's result into Prometheus text and puts it on disk in place of the former status.
 * writeRunStatus takes the last success time from this run or from the file it is about to
 * replace, has runStatusText render the samples, then syncs a side file and renames it over the
 * target. The status file itself thus carries the last success from run to run. Apart from that,
 * one process-wide handler is kept for an abrupt end and used up by its first call.
 */
#include "base/run_status.h"

#include <cstdio>
#include <cstdlib>

#include "base/version.h"
#include "platform/durable_append.h"
#include "platform/files.h"

namespace {

// An outcome left out here gets no sample, so a run ending in it would show no 1 at all: a new
// enumerator belongs here and in outcomeName.
constexpr RunOutcome kOutcomes[] = {RunOutcome::done, RunOutcome::nothingToFetch,
                                    RunOutcome::failedSteps, RunOutcome::refused};

std::function<void()> abruptEndHandler;

// The opening brace keeps the search off the HELP and TYPE lines, which carry the same name
// without labels.
constexpr const char* kLastSuccess = "vk4820_last_success_timestamp_seconds{";

// A label value as the format wants it: backslash, quote and line break escaped.
std::string labelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The labels come without braces and with their values already escaped; they are written as they
// are.
void metric(std::string& out, const char* name, const char* type, const char* help,
            const std::string& labels, const std::string& value) {
  out += std::string("# HELP ") + name + " " + help + "\n";
  out += std::string("# TYPE ") + name + " " + type + "\n";
  out += std::string(name) + "{" + labels + "} " + value + "\n";
}

}  // namespace

const char* outcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::done:
      return "done";
    case RunOutcome::nothingToFetch:
      return "nothing_to_fetch";
    case RunOutcome::failedSteps:
      return "failed_steps";
    case RunOutcome::refused:
      break;
  }
  return "refused";
}

std::string programName(const std::string& executable) {
  size_t cut = executable.find_last_of("/\\");
  std::string name = cut == std::string::npos ? executable : executable.substr(cut + 1);
  // A name that is nothing but ".exe" is kept, so stripping never leaves an empty name.
  if (name.size() > 4) {
    std::string end = name.substr(name.size() - 4);
    for (char& c : end) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (end == ".exe") name.erase(name.size() - 4);
  }
  return name;
}

std::string runStatusText(const std::string& program, const RunStatus& status,
                          int64_t lastSuccess) {
  const std::string label = "program=\"" + labelValue(program) + "\"";
  std::string out;
  metric(out, "vk4820_last_run_timestamp_seconds", "gauge", "End of the last run (Unix time).",
         label, std::to_string(status.endTime));
  metric(out, "vk4820_last_exit_code", "gauge",
         "Exit code of the last run as the shell sees it (0, 1, 255).", label,
         std::to_string(status.exitCode));
  out += "# HELP vk4820_last_outcome Outcome of the last run: 1 for the one it had.\n";
  out += "# TYPE vk4820_last_outcome gauge\n";
  // One sample for each outcome, so the series of the former outcome drops to 0 instead of keeping
  // its 1.
  for (RunOutcome o : kOutcomes) {
    out += "vk4820_last_outcome{" + label + ",outcome=\"" + outcomeName(o) + "\"} " +
           (o == status.outcome ? "1" : "0") + "\n";
  }
  metric(out, "vk4820_last_success_timestamp_seconds", "gauge",
         "End of the last run without a failed step (Unix time; 0: none yet).", label,
         std::to_string(lastSuccess));
  metric(out, "vk4820_files_found", "gauge", "Call-data files the last run found.", label,
         std::to_string(status.filesFound));
  metric(out, "vk4820_files_converted", "gauge",
         "Call-data files the last run converted into day files.", label,
         std::to_string(status.filesConverted));
  metric(out, "vk4820_calls_converted", "gauge", "Calls the last run wrote into day files.", label,
         std::to_string(status.callsConverted));
  metric(out, "vk4820_failed_steps", "gauge", "Steps of the last run that failed.", label,
         std::to_string(status.failedSteps));
  metric(out, "vk4820_build_info", "gauge",
         "The build that wrote this file: its version and the commit of its sources.",
         label + ",version=\"" + labelValue(kVersion) + "\",commit=\"" +
             labelValue(buildCommit()) + "\"",
         "1");
  return out;
}

int64_t lastSuccessIn(const std::string& text) {
  // The line break ties the match to a line's start; a sample on the very first line would not be
  // found, but runStatusText puts the HELP and TYPE lines before it.
  size_t at = text.find(std::string("\n") + kLastSuccess);
  if (at == std::string::npos) return 0;
  size_t close = text.find("} ", at);
  if (close == std::string::npos) return 0;
  // Reading stops at the first character that is no digit, here the line's end; no digits give 0,
  // the same as no success yet.
  return std::strtoll(text.c_str() + close + 2, nullptr, 10);
}

bool writeRunStatus(const std::string& path, const std::string& program, const RunStatus& status) {
  int64_t lastSuccess = 0;
  bool success = status.outcome == RunOutcome::done || status.outcome == RunOutcome::nothingToFetch;
  if (success) {
    lastSuccess = status.endTime;
  } else {
    std::string former;
    // Must be read before the rename replaces it. After a success at 1765990000, a run failing at
    // 1766000000 still writes 1765990000; an unreadable former file gives 0.
    if (readWholeFile(path, former)) lastSuccess = lastSuccessIn(former);
  }
  const std::string text = runStatusText(program, status, lastSuccess);
  // The exporter skips names not ending in .prom: a half-written file is never read.
  // Written and synced before the rename: a write that fails only at the
  // flush (a full disk on Windows) is caught, and no empty or cut-off file
  // takes the former's place.
  const std::string temporary = path + ".tmp";
  DurableAppendFile file;
  bool written = file.open(temporary, false, true) && file.append(text.data(), text.size());
  // Closed before the rename, since Windows can refuse to move a file that is still open.
  file.close();
  if (written && replaceFile(temporary, path)) return true;
  deleteFile(temporary);
  // The former status would tell of another run: none at all is what a
  // collector's alert catches.
  deleteFile(path);
  return false;
}

void setAbruptEndHandler(std::function<void()> handler) { abruptEndHandler = std::move(handler); }

void recordAbruptEnd() {
  std::function<void()> handler;
  // The swap empties the global before the call, so a handler that gets here again, or a second
  // call, finds nothing to run.
  handler.swap(abruptEndHandler);
  if (handler) handler();
}
