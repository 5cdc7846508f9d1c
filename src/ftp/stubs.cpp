// Placeholders until the FTP road lands.
#include "ftp/download.h"
#include "ftp/session.h"

int32_t connectToExchange(const char*, const char*, const char*, bool) { return -1; }
int32_t disconnectFromExchange() { return 1; }
FtpClient* exchangeConnection() { return nullptr; }
int32_t downloadCallData() { return 0; }
