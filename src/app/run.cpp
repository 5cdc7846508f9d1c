#include "app/run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/data_folder_lock.h"
#include "base/log.h"
#include "base/run_options.h"
#include "base/run_status.h"
#include "base/test_stop.h"
#include "base/version.h"
#include "cli/options.h"
#include "cli/settings.h"
#include "cli/usage.h"
#include "directives/directive_list.h"
#include "directives/upload.h"
#include "ftp/download.h"
#include "ftp/ftp_exchange.h"
#include "ftp/session.h"
#include "platform/clock.h"
#include "platform/directory_lock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "road/local_directory.h"
#include "util/exchange_identity.h"

namespace {

struct StartTime {
  int32_t seconds = 0;
  struct tm local {};
};

// Everything one run holds, from the command line to the exit code; the
// steps get the parts they use.
struct Run {
  std::string executable;  // the program's own file; empty when it cannot be told
  RunOptions options;
  ConnectionSettings settings;
  DirectiveList directives;
  ExchangeSession exchange;
};

void buildRunPostfix(RunOptions& options, const StartTime& start) {
  char postfix[16];
  if (options.timePostfix) {
    snprintf(postfix, sizeof postfix, "_%08X", static_cast<uint32_t>(start.seconds));
  } else {
    snprintf(postfix, sizeof postfix, "_%02d%02d", start.local.tm_hour % 100,
             start.local.tm_min % 100);
  }
  options.runPostfix = postfix;
}

// Releases the paths of the options and empties the directive list.
void releaseRunData(Run& run) {
  run.options.dataDir.reset();
  run.options.directiveFile.reset();
  freeDirectiveList(run.directives);
}

RunEnd refused(Run& run) {
  releaseRunData(run);
  return RunEnd{};
}

// Which exchange the settings name: what the journal's entries, damaged
// copies, trials and packages of this copy of the program carry. The copy's
// own identity; a copy given none yet (settings of an earlier release) goes
// on with the identity of its address and user. Empty without settings.
std::string exchangeOf(const ConnectionSettings& settings) {
  if (settings.address[0] == '\0') return std::string();
  if (settings.identity[0] != '\0') return settings.identity;
  return exchangeIdentity(settings.address, settings.user);
}

// What this copy's entries carried before it had an identity of its own:
// they are its own too. Empty when there is none.
std::string formerExchangeOf(const ConnectionSettings& settings) {
  if (settings.identity[0] == '\0') return std::string();
  return settings.formerIdentity;
}

// How the steps on the exchange ended, besides their tally.
struct ExchangeEnd {
  bool connected = false;
  // A remote data directory that is missing: the exchange is not set up as
  // the program expects (-1, but the session is closed and summed up as any).
  bool missingDirectory = false;
};

// Modes a, v, e and directives: one session on the exchange, closed in any case.
ExchangeEnd exchangeSteps(Run& run, FilesTally& tally) {
  const RunOptions& options = run.options;
  ExchangeEnd ended;
  bool hasDirectives = options.directiveFile || run.directives.count() > 0;
  // Packages an earlier run took but could not deliver go out with any
  // run that reaches their exchange; those of another exchange are named.
  OutboxPlace outbox = outboxPlace(run.executable, currentDirectory(), exchangeOf(run.settings));
  outbox.formerExchange = formerExchangeOf(run.settings);
  // The directives wait in the outbox before the session opens: whatever
  // the exchange does then, they are delivered, in their order, by this run
  // or a later one.
  bool taken = false;
  int32_t directiveFailures = 0;
  if (hasDirectives) {
    taken = takeDirectives(run.directives, outbox) == UploadResult::delivered;
    if (!taken) ++directiveFailures;
  }
  ended.connected = run.exchange.connect(run.settings.address, run.settings.user,
                                         run.settings.password, options.passiveFtp) > 0;
  if (!ended.connected && taken) reportWaiting(outbox);
  if (ended.connected) {
    // A list that could not be taken holds back nothing that waits already.
    bool waiting = taken || outboxNeedsUpload(outbox);
    if (options.mode != 0) {
      DownloadSettings download = downloadSettings(options, exchangeOf(run.settings));
      download.formerExchange = formerExchangeOf(run.settings);
      if (!run.executable.empty()) {
        download.trialsFile = besideExecutable(run.executable, ".trials");
      }
#if VK_TEST_HOOKS
      // Test-only: another settling time for new files (milliseconds).
      if (const char* settle = std::getenv("VK4820_SETTLE_MS")) {
        download.settleInterval = std::chrono::milliseconds(std::strtol(settle, nullptr, 10));
      }
#endif
      tally = downloadCallData(run.exchange.connection(), download);
      if (tally.files < 0) {
        ended.missingDirectory = true;
        tally.files = 0;
      }
    }
    // Directives do not wait for call data: they go out in any case.
    if (waiting) {
      // Connected: the session has its connection.
      FtpExchange exchange(*run.exchange.connection());
      UploadRequest upload;
      upload.keepCopy = !options.deleteTemp;
      upload.place = outbox;
      if (uploadDirectives(exchange, upload) != UploadResult::delivered) ++directiveFailures;
    }
  }
  tally.failures += directiveFailures;
  run.exchange.disconnect();
  return ended;
}

// The exit code and outcome of a run that reached its summary.

// The steps of a run from the banner to the summary.
RunEnd runSteps(Run& run, std::string tail, const StartTime& start) {
  RunOptions& options = run.options;
  logRaw("Модуль обмена данными с оборудованием ВЕЛК.4820 (v.%s)\n", kVersion);
  logRaw("Строка запуска: [%s]\n\n", maskedCommandLine(tail).c_str());

  if (parseCommandLine(tail, {options, run.settings, run.directives}) != SettingsError::none) {
    return refused(run);
  }
  buildRunPostfix(options, start);

  DirectiveFileRead read;
  if (options.directiveFile)
    read = readDirectiveFile(run.directives, options.directiveFile->c_str());
  if (read.error != DirectiveError::none) {
    logRaw("%s\n", directiveErrorText(read.error, read.badLine).c_str());
    logRaw("Неверный формат файла директив '%s'\n\n", options.directiveFile->c_str());
    printUsage(options);
    return refused(run);
  }
  if (options.mode == 0 && !options.directiveFile && run.directives.count() == 0) {
    logRaw("Недостаточно параметров для установки соединения\n\n");
    printUsage(options);
    return refused(run);
  }

  // A refused option ends the run here: no connection, conversion or upload
  // with options the operator did not ask for.
  if (!options.keepParsing) return refused(run);

  // One run at a time per data directory, for the whole run; the system
  // drops the lock with its process, however that ends.
  DirectoryLock lock;
  if (options.mode != 0 && options.dataDir &&
      !lockDataDirectory(lock, *options.dataDir, run.executable, start.seconds)) {
    logRaw("Каталог '%s' занят другим запуском программы; запуск отменён\n\n",
           options.dataDir->c_str());
    return refused(run);
  }

  logLine("Начало обработки\n");
  RunEnd end;
  FilesTally& tally = end.tally;
  bool connected = true;
  bool missingDirectory = false;
  if (options.mode == 'l') {
    tally = processLocalDirectory(conversionSettings(options), exchangeOf(run.settings),
                                  formerExchangeOf(run.settings));
    if (tally.found == 0 && tally.failures == 0) {
      releaseRunData(run);
      end.outcome = RunOutcome::nothingToFetch;
      return end;
    }
  } else {
    ExchangeEnd ended = exchangeSteps(run, tally);
    connected = ended.connected;
    missingDirectory = ended.missingDirectory;
  }

  logRaw("\n");
  uint32_t elapsed = static_cast<uint32_t>(static_cast<int32_t>(time(nullptr)) - start.seconds);
  logLine("Останов. Времени затрачено: %s\n", formatElapsed(elapsed));
  logLine("Файлов обработано: %d. Версия: %s)\n\n", tally.converted, kVersion);
  logNote("Файлов ВИРС найдено: %d, получено: %d, преобразовано: %d, звонков: %lld\n", tally.found,
          tally.files, tally.converted, static_cast<long long>(tally.calls));
  releaseRunData(run);
  settleEnd(end, connected, missingDirectory, options.mode != 0);
  return end;
}

// Writes the status file for the run's end; false when it cannot.
bool writeStatus(const std::string& executable, const RunEnd& end) {
  RunStatus status;
  status.endTime = static_cast<int64_t>(time(nullptr));
  status.exitCode = end.code & 0xFF;
  status.outcome = end.outcome;
  status.filesFound = end.tally.found;
  status.filesConverted = end.tally.converted;
  status.callsConverted = end.tally.calls;
  status.failedSteps = end.tally.failures;
  return writeRunStatus(besideExecutable(executable, ".prom"), programName(executable), status);
}

// The status file and the run log's last line. A status file that cannot be
// written is gone (it must not tell of an earlier run): the run says so and,
// unless it was refused, ends with 1 whatever else it did, as any run whose
// own bookkeeping failed.
void recordRunEnd(const std::string& executable, RunEnd& end) {
  if (!executable.empty() && !writeStatus(executable, end)) {
    const std::string path = besideExecutable(executable, ".prom");
    logLine("Файл состояния '%s' не записан\n", path.c_str());
    if (end.outcome != RunOutcome::refused && end.code != 1) {
      end.code = 1;
      end.outcome = RunOutcome::failedSteps;
      ++end.tally.failures;
    }
  }
  int32_t shellCode = end.code & 0xFF;
  logNote("Код завершения: %d (%s)\n", shellCode, outcomeName(end.outcome));
  // A run that did not end well says so on standard error too, in one line:
  // a scheduler that mails a job's output (cron) then mails failures alone,
  // while the console on standard output stays as it is.
  if (end.outcome == RunOutcome::failedSteps || end.outcome == RunOutcome::refused) {
    std::string name = executable.empty() ? std::string("vk4820") : programName(executable);
    std::string log = executable.empty() ? std::string("журнале запусков")
                                         : "журнале '" + besideExecutable(executable, ".log") + "'";
    logToStandardError("%s: код завершения %d (%s), подробности в %s\n", name.c_str(), shellCode,
                       outcomeName(end.outcome), log.c_str());
  }
}

}  // namespace

void settleEnd(RunEnd& end, bool connected, bool missingDirectory, bool fetching) {
  // The summary is reached: 1 tells a scheduler that some step still failed;
  // -1 keeps telling a quiet poll (no call-data file at all) from a run
  // that did its work.
  // A refused connection or login and a missing remote directory are each
  // one failed step, so that the status file's count agrees with its outcome.
  if (missingDirectory) {
    ++end.tally.failures;
    end.code = -1;
    end.outcome = RunOutcome::failedSteps;
  } else if (!connected || end.tally.failures > 0) {
    if (!connected) ++end.tally.failures;
    end.code = 1;
    end.outcome = RunOutcome::failedSteps;
  } else if (fetching && end.tally.found == 0) {
    end.code = -1;
    end.outcome = RunOutcome::nothingToFetch;
  } else {
    end.code = 0;
    end.outcome = RunOutcome::done;
  }
}

int32_t runProgram(std::string tail) {
  // Test-only: stop the run, as a kill would, at a chosen step, or list the
  // steps ("?"). (Wine keeps variables beginning with VK_ to itself, hence the name.)
  if (const char* stopAt = std::getenv("VK4820_STOP_AT")) {
    if (listTestStops(stopAt)) return 0;
    armTestStop(stopAt);
  }
  StartTime start;
  time_t now = time(nullptr);
  start.seconds = static_cast<int32_t>(now);
  localTimeOf(static_cast<int64_t>(now), start.local);

  const std::string executable = ownExecutablePath();
  if (!executable.empty()) openRunLog(besideExecutable(executable, ".log"));
  // The run log's first line of a run names the build, so that an upgrade can be told.
  logNote("%s %s, исходники %s, процесс %lld\n",
          executable.empty() ? "vk4820" : programName(executable).c_str(), kVersion, buildCommit(),
          static_cast<long long>(ownProcessId()));
  // A step that ends the process itself still leaves its mark outside.
  setAbruptEndHandler([&executable] {
    RunEnd end;
    end.outcome = RunOutcome::failedSteps;
    end.tally.failures = 1;
    recordRunEnd(executable, end);
  });
  // A fresh run: the console speaks until /q says otherwise.
  setConsoleQuiet(false);
  RunEnd end;
  {
    Run run;
    run.executable = executable;
    end = runSteps(run, std::move(tail), start);
  }
  setAbruptEndHandler(nullptr);
  recordRunEnd(executable, end);
  closeRunLog();
  setConsoleQuiet(false);
  return end.code;
}
