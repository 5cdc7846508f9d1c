#include "ftp/session.h"

#include <memory>

#include "base/log.h"
#include "base/run_options.h"
#include "base/run_status.h"
#include "platform/ftp_client.h"

namespace {

// The session lives from the connection attempt to the disconnection; it
// counts as a connection only once the login has succeeded.
std::unique_ptr<FtpClient> session;
bool connected = false;

// Called when a blocked call outlived its timeout and the process must end:
// the step's line gets its outcome and the operator a reason.
void reportStallAndStop(const FtpError& error) {
  reportFtpError(error);
  logLine("Сервер не отвечает: работа прервана\n");
  recordAbruptEnd();
}

}  // namespace

void reportFtpError(const FtpError& error) {
  if (error.isServerReply) {
    logLine(" -> Ошибка #%d '%s'\n", error.number, error.text.c_str());
    // An active-mode data connection a firewall or NAT stops: passive mode may pass.
    if (error.number == 425 && !runOptions.passiveFtp)
      logLine("Попробуйте пассивный режим FTP (ключ /p)\n");
  } else {
    logLine(" -> Ошибка: %s\n", error.text.c_str());
  }
}

int32_t connectToExchange(const char* address, const char* user, const char* password,
                          bool passive) {
  logLine("Установление соединения с %s ...", address);
  session = std::make_unique<FtpClient>();
  session->setStallHandler(&reportStallAndStop);
  connected = session->connect(address, user, password, passive);
  if (!connected) {
    reportFtpError(session->lastError());
    return -1;
  }
  logLine(" -> установлено\n");
  return 1;
}

int32_t disconnectFromExchange() {
  logLine("Завершение сеанса...");
  if (session) session->close();
  session.reset();
  connected = false;
  logLine(" -> Ок\n");
  return 1;
}

FtpClient* exchangeConnection() { return connected ? session.get() : nullptr; }
