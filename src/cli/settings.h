// Connection settings kept inside the program's own executable file.
#pragma once

#include <cstdint>
#include <string>

#include "base/run_options.h"

struct ConnectionSettings {
  char user[64] = {};
  char password[64] = {};
  char address[16] = {};
  char identity[17] = {};        // the copy's own (16 hex digits); empty: given none yet
  char formerIdentity[17] = {};  // what its entries carried before it had one; empty: none
};

constexpr size_t kSettingsBlockSize = 256;
constexpr size_t kMarkerSize = 62;
constexpr size_t kSettingsOffset = 64;
constexpr size_t kMaxCredentialLength = 63;
// The copy's identity stands after the longest settings (64 + 2 * 64 + 4 = 196
// bytes), where no configuration ever wrote: an earlier release's block holds
// zeros there, which read as "no identity".
constexpr size_t kIdentityOffset = 200;
constexpr size_t kIdentitySize = 33;

// Which exchange a configured copy serves, as its runs mark the journal's
// entries, damaged copies, trials and directive packages: given once, at
// the copy's first configuration, and kept while the copy is re-addressed.
struct CopyIdentity {
  std::string own;      // 16 lower-case hex digits; empty: none stored
  std::string former;   // the identity of address and user its entries carried
                        // before it had one of its own; empty: none
  std::string fileKey;  // the program file it was given in (programFileKey)
};

// The identity record's bytes: a tag, the three keys, which of them are
// present, and a check over them.
std::string identityBytes(const CopyIdentity& identity);
// The identity a block's record holds; own empty when it holds none (or a
// damaged one).
CopyIdentity readIdentity(const volatile unsigned char* block);
// 16 hex digits naming a program file's path (letter case ignored on Windows).
std::string programFileKey(const std::string& path);
// A fresh identity from the system's random source; empty when it gives none.
std::string newCopyIdentity();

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
  CopyIdentity identity;  // written beside the settings when own is not empty
};

// The identity a configuration writes into the program file at path whose
// block holds current (what readStoredSettings found there: found or not),
// for the address and user of request. Kept while the file is the one it was
// given in, or the address and user stay; a copy of another program's file
// configured for another exchange gets one of its own. The first identity of
// a file that held settings keeps the identity of those as its former one.
CopyIdentity identityForConfig(const ConfigRequest& current, bool currentFound,
                               const ConfigRequest& request, const std::string& path);
// The identity /takeconfig writes into the program file at path from the
// settings of another file (source): the source's own, or, when it has none,
// a new one that keeps the identity of its address and user as former.
CopyIdentity identityForTakenSettings(const ConfigRequest& source, const std::string& path);

// Reads "/config <ip> <user> <password>" (the first word in any case): exactly three words
// after it, the address exactly four decimal octets. A refusal is printed.
SettingsError parseConfigCommand(const std::string& line, ConfigRequest& request);

// Where the settings block starts in an executable's content; npos when it holds none.
size_t findSettingsBlock(const std::string& image);

// Writes the request (and its identity, when it has one) into the settings
// block of an executable's content; false when it has none.
bool patchSettings(std::string& image, const ConfigRequest& request);

enum class StoredSettings { found, noBlock, unset, invalid };
// The settings another executable's content holds, read back into a request
// (with its identity, when it holds one):
// noBlock unless it holds exactly one block, invalid unless the stored texts
// end inside it, are not empty and within their limits.
StoredSettings readStoredSettings(const std::string& image, ConfigRequest& request);

// The command forms that carry another copy's settings into this one
// ("/takeconfig <old program>") and show this copy's address and user.
constexpr const char* kTakeSettingsForm = "/takeconfig";
constexpr const char* kShowSettingsForm = "/showconfig";
// The command form that names the build: version and the sources' commit.
constexpr const char* kVersionForm = "/version";

// Whether an executable's content holds exactly the request's settings (and identity).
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
