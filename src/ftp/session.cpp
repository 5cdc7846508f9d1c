#include "ftp/session.h"

#include <memory>

#include "base/log.h"
#include "base/run_status.h"
#include "ftp/ftp_client.h"
#include "ftp/replies.h"

namespace {

// Called when a blocked call outlived its timeout and the process must end:
// the step's line gets its outcome and the operator a reason.
void reportStallAndStop(const FtpError& error) {
  reportFtpError(operatorError(error));
  logLine("Сервер не отвечает: работа прервана\n");
  recordAbruptEnd();
}

}  // namespace

void reportFtpError(const FtpError& error) {
  if (error.isServerReply) {
    logLine(" -> Ошибка #%d '%s'\n", error.number, error.text.c_str());
    // An active-mode data connection a firewall or NAT stops: passive mode may pass.
    if (error.number == 425 && !error.passiveMode)
      logLine("Попробуйте пассивный режим FTP (ключ /p)\n");
  } else {
    logLine(" -> Ошибка: %s\n", error.text.c_str());
  }
}

ExchangeSession::ExchangeSession() = default;
ExchangeSession::~ExchangeSession() = default;

int32_t ExchangeSession::connect(const char* address, const char* user, const char* password,
                                 bool passive) {
  logLine("Установление соединения с %s ...", address);
  client_ = std::make_unique<FtpClient>();
  client_->setStallHandler(&reportStallAndStop);
  connected_ = client_->connect(address, user, password, passive);
  if (!connected_) {
    reportFtpError(client_->lastError());
    return -1;
  }
  logLine(" -> установлено\n");
  return 1;
}

int32_t ExchangeSession::disconnect() {
  logLine("Завершение сеанса...");
  if (client_) client_->close();
  client_.reset();
  connected_ = false;
  logLine(" -> Ок\n");
  return 1;
}

FtpClient* ExchangeSession::connection() { return connected_ ? client_.get() : nullptr; }
