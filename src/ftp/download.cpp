#include "ftp/download.h"

#include "base/log.h"
#include "base/run_options.h"
#include "ftp/ftp_exchange.h"
#include "ftp/session.h"
#include "ftp/ftp_client.h"

namespace {

const char* const kDataDirectory = "/var/virsdata";

}  // namespace

DownloadSettings downloadSettings(const RunOptions& options, const std::string& exchange) {
  DownloadSettings settings;
  settings.exchange = exchange;
  settings.conversion = conversionSettings(options);
  settings.deleteRemote = options.mode == 'a' || options.mode == 'e';
  settings.deleteLocal = options.deleteTemp;
  settings.overwriteLocal = options.overwrite;
  settings.mode = options.mode;
  return settings;
}

FilesTally downloadCallData(FtpClient* ftp, const DownloadSettings& settings) {
  FilesTally tally;
  if (ftp != nullptr) {
    FtpExchange exchange(*ftp);
    if (exchange.enterDirectory(kDataDirectory)) return takeExchangeFiles(exchange, settings);
    // Only the server's own refusal tells of the directory; a session that
    // is gone tells nothing of it: a failed step like any other.
    const FtpError error = exchange.lastError();
    if (!refusedByServer(error)) {
      logLine("Переход в рабочий каталог ВИРС на FTP ...");
      exchange.reportError(error);
      tally.failures = 1;
      return tally;
    }
  }
  logLine("Рабочий каталог ВИРС на FTP отсутствует.\n");
  tally.files = -1;
  return tally;
}
