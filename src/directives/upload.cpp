#include "directives/upload.h"

#include "base/log.h"
#include "base/run_options.h"
#include "directives/package.h"
#include "ftp/session.h"
#include "platform/files.h"
#include "platform/ftp_client.h"

namespace {

const char* const kTaskDirectory = "/var/virstask";

}  // namespace

int32_t uploadDirectives() {
  FtpClient* connection = exchangeConnection();
  if (connection == nullptr || !connection->changeDirectory(".") ||
      !connection->changeDirectory(kTaskDirectory)) {
    logLine("Рабочий каталог директив на FTP отсутствует.\n");
    return -1;
  }

  std::optional<std::string> name = writeDirectivePackage();
  if (!name) {
    logLine("Ошибка создания файла директив\n");
    return -2;
  }

  logLine("Загрузка файла: %s -> %s ...", name->c_str(), name->c_str());
  bool sent = connection->put(*name, *name);
  logLine(sent ? " -> Ок\n" : " -> Ошибка\n");
  if (runOptions.deleteTemp) deleteFile(*name);
  return 1;
}
