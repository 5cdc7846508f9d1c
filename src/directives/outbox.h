// The outbox: a folder under the working folder where every package waits,
// whole and on stable storage, from the moment it is taken until the
// exchange has it under its final name. Pure bookkeeping of names and order.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The outbox folder, in the current (working) directory.
extern const char* const kOutboxDirectory;

struct OutboxEntry {
  uint32_t sequence = 0;  // the order the packages were made in
  std::string name;       // its name on the exchange: "NNNNNNNN.tsk"
  std::string token;      // 8 lower-case hex digits of its own: they mark its
                          // temporary names on the exchange as this package's
};

// "SSSSSSSS-NNNNNNNN-TTTTTTTT.tsk": sequence, the name's digits, token.
std::string outboxFileName(const OutboxEntry& entry);
// The entry an outbox file name stands for; nothing for any other name.
std::optional<OutboxEntry> parseOutboxFileName(const std::string& fileName);
// The entries of these file names, oldest first; other names are passed over.
std::vector<OutboxEntry> outboxEntries(const std::vector<std::string>& fileNames);
// The sequence of a package made after all of these.
uint32_t nextSequence(const std::vector<OutboxEntry>& entries);

// The name a package travels under on the exchange until it is whole there:
// "NNNNNNNN.TTTTTTTT.tmp". It names the final name it heads for and is the
// package's alone; the exchange takes only "*.tsk".
std::string travellingName(const OutboxEntry& entry);

// A temporary on the exchange, read from its (lower-cased) name: the digits
// of the final name it heads for and its token (empty for "NNNNNNNN.tmp").
struct RemoteClaim {
  std::string digits;
  std::string token;
};
std::optional<RemoteClaim> parseRemoteTemporary(const std::string& remoteName);

// Whether a package with token may take name on an exchange whose directory
// holds the (lower-cased) remote names: no file of that name, and no other
// temporary heading for it. Checked again once our own temporary is there:
// of two packages heading for one name, the one that lists later sees the
// other's temporary and gives way, so at least one always does.
bool nameFreeOnExchange(const std::set<std::string>& remote, const std::string& name,
                        const std::string& token);

// Remote names that are temporaries of these entries (left by a stopped run).
std::vector<std::string> ourLeftovers(const std::set<std::string>& remote,
                                      const std::vector<OutboxEntry>& entries);

// A fresh token: 8 lower-case hex digits, random.
std::string newToken();
