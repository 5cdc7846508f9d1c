// Connection settings kept inside the program's own executable file.
#pragma once

#include <cstdint>
#include <string>

#include "base/run_options.h"

struct ConnectionSettings {
  char user[64] = {};
  char password[64] = {};
  char address[16] = {};
};

constexpr size_t kSettingsBlockSize = 256;
constexpr size_t kMarkerSize = 62;
constexpr size_t kSettingsOffset = 64;
constexpr size_t kMaxCredentialLength = 63;

// The block as the running image holds it (read through a volatile view, so a
// patched file is always what the program sees).
const volatile unsigned char* settingsBlock();

// Fills settings from a block; false while the block is unset (0xFF at 64).
bool loadConnectionSettings(const volatile unsigned char* block, ConnectionSettings& settings);

// The stored bytes of address, user and password from offset 64 on.
std::string settingsBytes(const unsigned char octets[4], const std::string& user,
                          const std::string& password);

// Why /config or the stored settings stop a run.
enum class SettingsError {
  none,
  configWords,        // /config without exactly three words after it
  badAddress,         // not four decimal octets
  credentialTooLong,  // a user or password longer than kMaxCredentialLength bytes
  passwordEndsInFF,   // reversed, its last byte would read as "unset"
  unset,              // the program holds no settings yet
};

// The console text of a settings error, its line ends included.
std::string settingsErrorText(SettingsError error);

struct ConfigRequest {
  unsigned char octets[4] = {};
  std::string user;
  std::string password;
};

// Reads "/config <ip> <user> <password>" (the first word in any case): exactly three words
// after it, the address exactly four decimal octets. A refusal is printed.
SettingsError parseConfigCommand(const std::string& line, ConfigRequest& request);

// Where the settings block starts in an executable's content; npos when it holds none.
size_t findSettingsBlock(const std::string& image);

// Writes the request into the settings block of an executable's content; false when it has none.
bool patchSettings(std::string& image, const ConfigRequest& request);

enum class StoredSettings { found, noBlock, unset, invalid };
// The settings another executable's content holds, read back into a request:
// noBlock unless it holds exactly one block, invalid unless the stored texts
// end inside it, are not empty and within their limits.
StoredSettings readStoredSettings(const std::string& image, ConfigRequest& request);

// The command forms that carry another copy's settings into this one
// ("/takeconfig <old program>") and show this copy's address and user.
constexpr const char* kTakeSettingsForm = "/takeconfig";
constexpr const char* kShowSettingsForm = "/showconfig";
// The command form that names the build: version and the sources' commit.
constexpr const char* kVersionForm = "/version";

// Whether an executable's content holds exactly the request's settings.
bool holdsSettings(const std::string& image, const ConfigRequest& request);

// The command line as typed, with the password of a /config line masked
// (words split by the same blanks the /config reader splits them by).
std::string maskedCommandLine(const std::string& tail);

// The command-form dispatch, the first step of the parse: carries out /config (ending the
// process), or loads the settings into settings. none to go on with the option scan; a
// refusal is printed (unset: with the usage, which stops options' scan). tail is the
// command tail as typed.
SettingsError dispatchCommandForm(const std::string& tail, ConnectionSettings& settings,
                                  RunOptions& options);
