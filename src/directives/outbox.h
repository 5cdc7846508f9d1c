// The outbox: a folder under the working folder where every package waits,
// whole and on stable storage, from the moment it is taken until the
// exchange has it under its final name. Pure bookkeeping of names and order.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Where a program's packages wait, and the exchange its runs send them to.
struct OutboxPlace {
  std::string folder;     // its own outbox, beside the executable, named after it
  std::string oldFolder;  // the outbox of that name in the working folder, where
                          // earlier versions kept it
  std::string exchange;   // the configured exchange: the copy's identity
  std::string formerExchange;  // what its packages carried before it had one; empty: none
};
// The place of the program at executable, run in workingFolder; without an
// executable path the working folder's outbox serves as its own.
OutboxPlace outboxPlace(const std::string& executable, const std::string& workingFolder,
                        const std::string& exchange);

struct OutboxEntry {
  uint32_t sequence = 0;  // the order the packages were made in
  std::string name;       // its name on the exchange: "NNNNNNNN.tsk"
  std::string token;      // 8 lower-case hex digits of its own: they mark its
                          // temporary names on the exchange as this package's
  std::string exchange;   // the exchange it was made for, 16 lower-case hex
                          // digits; empty in a package of an earlier version,
                          // which named none
};

// "SSSSSSSS-NNNNNNNN-TTTTTTTT-EEEEEEEEEEEEEEEE.tsk": sequence, the name's
// digits, token, exchange; without an exchange the earlier versions' name,
// "SSSSSSSS-NNNNNNNN-TTTTTTTT.tsk".
std::string outboxFileName(const OutboxEntry& entry);
// The entry an outbox file name stands for; nothing for any other name.
std::optional<OutboxEntry> parseOutboxFileName(const std::string& fileName);
// The entries of these file names, oldest first; other names are passed over.
std::vector<OutboxEntry> outboxEntries(const std::vector<std::string>& fileNames);
// The sequence of a package made after all of these.
uint32_t nextSequence(const std::vector<OutboxEntry>& entries);

// The entries made for exchange (or for former, when not empty: the same
// exchange under what it was called before), in their order; the others go
// to others.
std::vector<OutboxEntry> entriesFor(const std::vector<OutboxEntry>& entries,
                                    const std::string& exchange,
                                    std::vector<OutboxEntry>& others,
                                    const std::string& former = std::string());

// One package of an earlier version moving into the program's outbox.
struct TakeoverStep {
  OutboxEntry from;   // as it waits in the old folder (no exchange)
  OutboxEntry to;     // as it is to wait in the outbox
  bool done = false;  // a stopped takeover copied it already: only the old file goes
};
// How the packages of an earlier version (old, oldest first) join those of
// the outbox (present): in their order after every one there, as packages of
// exchange, each keeping its name and token, which tell a copy already made.
std::vector<TakeoverStep> planTakeover(const std::vector<OutboxEntry>& old,
                                       const std::vector<OutboxEntry>& present,
                                       const std::string& exchange);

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
