// The run's one FTP session with the exchange.
#pragma once

#include <cstdint>
#include <memory>

class FtpClient;
struct FtpError;

class ExchangeSession {
 public:
  ExchangeSession();
  ~ExchangeSession();
  ExchangeSession(const ExchangeSession&) = delete;
  ExchangeSession& operator=(const ExchangeSession&) = delete;

  // 1 when connected and logged in, -1 when not (reported on the console).
  int32_t connect(const char* address, const char* user, const char* password, bool passive);
  // Closes whatever is open; always 1.
  int32_t disconnect();
  // The open connection, or nullptr.
  FtpClient* connection();

 private:
  // Lives from the connection attempt to the disconnection; it counts as a
  // connection only once the login has succeeded.
  std::unique_ptr<FtpClient> client_;
  bool connected_ = false;
};

// Ends a step's console line with the failure: " -> Ошибка #n 'reply'" for a
// server's refusal, " -> Ошибка: text" for anything else.
void reportFtpError(const FtpError& error);
