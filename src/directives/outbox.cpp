/*
 * Turns package records into file names and back, and works out from lists of names which packages
 * wait, in what order, and which names on the exchange are free. Entries that outboxEntries reads
 * and sorts feed nextSequence, entriesFor and planTakeover, while the remote names go through
 * parseRemoteTemporary to nameFreeOnExchange and ourLeftovers. The token links the two sides,
 * since it stands in both the outbox name and the temporary name. No state is kept between calls,
 * so an answer is only as current as the listing passed in.
 */
#include "directives/outbox.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "base/log.h"
#include "base/run_status.h"
#include "platform/files.h"
#include "util/helpers.h"

namespace {

const char* const kOutboxExtension = ".outbox";

bool allOf(const std::string& text, size_t from, size_t count, bool (*accept)(char)) {
  if (text.size() < from + count) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (!accept(text[i])) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

OutboxPlace outboxPlace(const std::string& executable, const std::string& workingFolder,
                        const std::string& exchange) {
  OutboxPlace place;
  // formerExchange stays empty in the result, which entriesFor takes as no former name.
  const std::string program = executable.empty() ? "vk4820" : programName(executable);
  place.oldFolder = joinPath(workingFolder, program + kOutboxExtension, kPathSeparator);
  place.folder =
      executable.empty() ? place.oldFolder : besideExecutable(executable, kOutboxExtension);
  place.exchange = exchange;
  return place;
}

std::string outboxFileName(const OutboxEntry& entry) {
  char sequence[16];
  // The remainder keeps the field at eight digits, because the parser finds every later part by
  // its fixed position: 42 becomes "00000042".
  snprintf(sequence, sizeof sequence, "%08u", static_cast<unsigned>(entry.sequence % 100000000u));
  std::string name = std::string(sequence) + "-" + entry.name.substr(0, 8) + "-" + entry.token;
  if (!entry.exchange.empty()) name += "-" + entry.exchange;
  return name + ".tsk";
}

std::optional<OutboxEntry> parseOutboxFileName(const std::string& fileName) {
  // 8 + 1 + 8 + 1 + 8 characters, then "-" and 16 for the exchange, then ".tsk".
  const size_t size = fileName.size();
  const bool withExchange = size == 47;
  // The length is tested first, so the fixed indexes after it stay inside the string.
  if ((size != 30 && !withExchange) || !allOf(fileName, 0, 8, isDigit) || fileName[8] != '-' ||
      !allOf(fileName, 9, 8, isDigit) || fileName[17] != '-' ||
      !allOf(fileName, 18, 8, isLowerHex) || fileName.compare(size - 4, 4, ".tsk") != 0 ||
      (withExchange && (fileName[26] != '-' || !allOf(fileName, 27, 16, isLowerHex)))) {
    return std::nullopt;
  }
  OutboxEntry entry;
  // Eight checked digits cannot make stoul throw and fit 32 bits; it reads base 10, so "00000042"
  // gives 42 despite the leading zeros.
  entry.sequence = static_cast<uint32_t>(std::stoul(fileName.substr(0, 8)));
  entry.name = fileName.substr(9, 8) + ".tsk";
  entry.token = fileName.substr(18, 8);
  if (withExchange) entry.exchange = fileName.substr(27, 16);
  return entry;
}

std::vector<OutboxEntry> outboxEntries(const std::vector<std::string>& fileNames) {
  std::vector<OutboxEntry> entries;
  for (const std::string& fileName : fileNames) {
    if (std::optional<OutboxEntry> entry = parseOutboxFileName(fileName)) entries.push_back(*entry);
  }
  std::sort(entries.begin(), entries.end(), [](const OutboxEntry& a, const OutboxEntry& b) {
    // The token settles equal sequences, so the order does not hang on how the folder was listed.
    return a.sequence != b.sequence ? a.sequence < b.sequence : a.token < b.token;
  });
  return entries;
}

uint32_t nextSequence(const std::vector<OutboxEntry>& entries) {
  uint32_t next = 1;
  // Gaps are not filled: sequences 2, 9 and 10 give 11, and an empty list gives 1.
  for (const OutboxEntry& entry : entries) next = std::max(next, entry.sequence + 1);
  return next;
}

std::vector<OutboxEntry> entriesFor(const std::vector<OutboxEntry>& entries,
                                    const std::string& exchange,
                                    std::vector<OutboxEntry>& others,
                                    const std::string& former) {
  std::vector<OutboxEntry> own;
  for (const OutboxEntry& entry : entries) {
    // Without the test for an empty former, the default argument would claim every entry that
    // names no exchange.
    bool ours = entry.exchange == exchange || (!former.empty() && entry.exchange == former);
    (ours ? own : others).push_back(entry);
  }
  return own;
}

std::vector<TakeoverStep> planTakeover(const std::vector<OutboxEntry>& old,
                                       const std::vector<OutboxEntry>& present,
                                       const std::string& exchange) {
  std::vector<TakeoverStep> steps;
  uint32_t sequence = nextSequence(present);
  for (const OutboxEntry& entry : old) {
    TakeoverStep step;
    step.from = entry;
    // Sequence and exchange are left out of the match because a copy is given new ones.
    auto copy = std::find_if(present.begin(), present.end(), [&entry](const OutboxEntry& there) {
      return there.token == entry.token && there.name == entry.name;
    });
    step.done = copy != present.end();
    if (step.done) {
      step.to = *copy;
    } else {
      step.to = entry;
      // The counter moves only for packages still to be copied: with 5 and 9 present, the first
      // such package gets 10 and the next 11.
      step.to.sequence = sequence++;
      step.to.exchange = exchange;
    }
    steps.push_back(step);
  }
  return steps;
}

std::string travellingName(const OutboxEntry& entry) {
  return entry.name.substr(0, 8) + "." + entry.token + ".tmp";
}

std::optional<RemoteClaim> parseRemoteTemporary(const std::string& remoteName) {
  // The size test guards both index 8 and the unsigned subtraction; in a 12-character name, index
  // 8 is the dot of ".tmp" itself.
  if (!allOf(remoteName, 0, 8, isDigit) || remoteName.size() < 12 || remoteName[8] != '.' ||
      remoteName.compare(remoteName.size() - 4, 4, ".tmp") != 0) {
    return std::nullopt;
  }
  RemoteClaim claim;
  claim.digits = remoteName.substr(0, 8);
  if (remoteName.size() == 12) return claim;  // "NNNNNNNN.tmp"
  if (remoteName.size() < 14 || remoteName[remoteName.size() - 5] == '.') return std::nullopt;
  // Nine characters before the token and four after it make 13. Its length and digits are not
  // checked, so a temporary with an unusual token still claims its name.
  claim.token = remoteName.substr(9, remoteName.size() - 13);
  return claim;
}

bool nameFreeOnExchange(const std::set<std::string>& remote, const std::string& name,
                        const std::string& token) {
  if (remote.count(name) > 0) return false;
  std::string digits = name.substr(0, 8);
  for (const std::string& other : remote) {
    std::optional<RemoteClaim> claim = parseRemoteTemporary(other);
    // An empty token differs from ours too, so "NNNNNNNN.tmp" blocks the name.
    if (claim && claim->digits == digits && claim->token != token) return false;
  }
  return true;
}

std::vector<std::string> ourLeftovers(const std::set<std::string>& remote,
                                      const std::vector<OutboxEntry>& entries) {
  std::vector<std::string> found;
  for (const std::string& other : remote) {
    std::optional<RemoteClaim> claim = parseRemoteTemporary(other);
    if (!claim || claim->token.empty()) continue;
    for (const OutboxEntry& entry : entries) {
      if (claim->token == entry.token) found.push_back(other);
    }
  }
  return found;
}

std::string newToken() {
  std::random_device source;
  char text[16];
  // Zero padding keeps small values at the eight digits parseOutboxFileName demands.
  snprintf(text, sizeof text, "%08x", static_cast<unsigned>(source()));
  return text;
}
