// The run's one FTP session with the exchange.
#pragma once

#include <cstdint>

class FtpClient;
struct FtpError;

// 1 when connected and logged in, -1 when not (reported on the console).
int32_t connectToExchange(const char* address, const char* user, const char* password,
                          bool passive);
// Closes whatever is open; always 1.
int32_t disconnectFromExchange();
// The open connection, or nullptr.
FtpClient* exchangeConnection();

// Ends a step's console line with the failure: " -> Ошибка #n 'reply'" for a
// server's refusal, " -> Ошибка: text" for anything else.
void reportFtpError(const FtpError& error);
