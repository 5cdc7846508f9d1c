// The run's one FTP session with the exchange.
#pragma once

#include <cstdint>

class FtpClient;

// 1 when connected and logged in, -1 when not (reported on the console).
int32_t connectToExchange(const char* address, const char* user, const char* password,
                          bool passive);
// Closes whatever is open; always 1.
int32_t disconnectFromExchange();
// The open connection, or nullptr.
FtpClient* exchangeConnection();
