#include "directives/upload.h"

#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/run_options.h"
#include "directives/package.h"
#include "ftp/session.h"
#include "platform/files.h"
#include "platform/ftp_client.h"
#include "util/helpers.h"

namespace {

const char* const kTaskDirectory = "/var/virstask";

// The names the task directory holds, letter case ignored: whatever the
// server's file system, a name that differs only in case is not free.
bool listTaskDirectory(FtpClient& connection, std::set<std::string>& names) {
  logLine("Получение списка файлов директив...");
  FtpListing listing;
  if (!connection.list(listing)) {
    reportFtpError(connection.lastError());
    return false;
  }
  logLine(" -> Ок\n");
  for (const FtpEntry& entry : listing.entries) names.insert(asciiLowered(entry.name));
  // A line read neither by its style nor by name may still hold a package's
  // name (which has no blank): each of its words counts as taken.
  for (const std::string& line : listing.unreadLines) {
    size_t at = 0;
    while (at < line.size()) {
      size_t end = line.find_first_of(" \t", at);
      if (end == std::string::npos) end = line.size();
      if (end > at) names.insert(asciiLowered(line.substr(at, end - at)));
      at = end + 1;
    }
  }
  return true;
}

// Says where the package that did not reach the exchange stays.
int32_t keepPackage(int32_t code, const std::string& name) {
  std::string path = joinPath(currentDirectory(), name, kPathSeparator);
  logLine("%s: '%s'\n", uploadFailureText(code).c_str(), path.c_str());
  return code;
}

}  // namespace

std::string uploadFailureText(int32_t code) {
  switch (code) {
    case kUploadNoTaskDirectory:
      return "Рабочий каталог директив на FTP отсутствует.";
    case kUploadNotCreated:
      return "Ошибка создания файла директив";
    case kUploadNotListed:
    case kUploadNotSent:
    case kUploadNotRenamed:
      return "Директивы не доставлены, файл директив сохранён";
    default:
      return "Ошибка передачи директив " + std::to_string(code);
  }
}

int32_t uploadDirectives() {
  FtpClient* connection = exchangeConnection();
  if (connection == nullptr || !connection->changeDirectory(".") ||
      !connection->changeDirectory(kTaskDirectory)) {
    logLine("%s\n", uploadFailureText(kUploadNoTaskDirectory).c_str());
    return kUploadNoTaskDirectory;
  }

  // A package still waiting in the task directory must not be replaced.
  std::set<std::string> remote;
  bool listed = listTaskDirectory(*connection, remote);
  std::optional<std::string> name = writeDirectivePackage([&](const std::string& candidate) {
    return remote.count(asciiLowered(candidate)) > 0 ||
           remote.count(asciiLowered(temporaryPackageName(candidate))) > 0;
  });
  if (!name) {
    logLine("%s\n", uploadFailureText(kUploadNotCreated).c_str());
    return kUploadNotCreated;
  }
  // Without the listing no name is known to be free there: the package waits here.
  if (!listed) return keepPackage(kUploadNotListed, *name);

  // The exchange takes "*.tsk" files: the package arrives under another
  // name and takes its own only once it is whole.
  std::string travelling = temporaryPackageName(*name);
  logLine("Загрузка файла: %s -> %s ...", name->c_str(), travelling.c_str());
  int32_t result = kUploadDelivered;
  if (!connection->put(*name, travelling)) {
    reportFtpError(connection->lastError());
    result = kUploadNotSent;
  } else {
    logLine(" -> Ок\n");
    logLine("Переименование файла на FTP: %s -> %s ...", travelling.c_str(), name->c_str());
    if (!connection->rename(travelling, *name)) {
      reportFtpError(connection->lastError());
      result = kUploadNotRenamed;
    } else {
      logLine(" -> Ок\n");
    }
  }
  if (result != kUploadDelivered) {
    // A cut-off part must not stay behind; a refused transfer may have left none.
    logLine("Удаление файла на FTP: '%s'...", travelling.c_str());
    if (connection->remove(travelling)) {
      logLine(" -> Ок\n");
    } else {
      reportFtpError(connection->lastError());
    }
    return keepPackage(result, *name);
  }
  if (runOptions.deleteTemp) deleteFile(*name);
  return kUploadDelivered;
}
