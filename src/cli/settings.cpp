/*
 * Stores the connection settings inside the program's own executable and reads them back, from the
 * running block or from the content of an executable file. A command tail enters through
 * dispatchCommandForm, which either carries out a form that ends the process or fills
 * ConnectionSettings for an ordinary run. Configuring works on an image in memory: the identity is
 * decided, the new bytes are patched in, the file is replaced, then read again and compared.
 * settingsBytes fixes the stored layout, and loadConnectionSettings and readStoredSettings must
 * stay in step with it.
 */
#include "cli/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/version.h"
#include "cli/usage.h"
#include "platform/command_tail.h"
#include "platform/files.h"
#include "platform/random.h"
#include "util/exchange_identity.h"
#include "util/helpers.h"

namespace {

// What separates the words of a command form: the blanks scanf skips.
const char* const kBlanks = " \t\r\n\v\f";

// Leading, trailing and repeated blanks produce no empty words. Quotes have no meaning here, which
// is why /takeconfig gets its path from the raw tail through formArgument.
std::vector<std::string> blankSeparatedWords(const std::string& text) {
  std::vector<std::string> words;
  size_t at = text.find_first_not_of(kBlanks);
  while (at != std::string::npos) {
    size_t end = text.find_first_of(kBlanks, at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? end : text.find_first_not_of(kBlanks, end);
  }
  return words;
}

// Four decimal octets of one to three digits each, dots between them and nothing else.
bool parseAddress(const std::string& text, unsigned char octets[4]) {
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    int value = 0;
    size_t digits = 0;
    // A fourth digit is taken so that an overlong octet is noticed and refused below, while value
    // stays at 9999 at most and cannot overflow. "256" fails on its value, "0001" on its length,
    // and "007" passes as 7.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + (text[at++] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    octets[i] = static_cast<unsigned char>(value);
  }
  return at == text.size();
}

std::string addressText(const unsigned char octets[4]) {
  char text[16];
  snprintf(text, sizeof text, "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
  return text;
}

// The separator is kept, so a file directly under the root gives the root and not an empty string.
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of(kPathSeparator);
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run and
// nothing may depend on them. The note shows the low byte of the code: -1 appears as 255.
[[noreturn]] void endProcess(int code) {
  logNote("Код завершения: %d\n", code & 0xFF);
  std::fflush(stdout);
  std::exit(code);
}

[[noreturn]] void refuseConfiguration(const char* why) {
  logLine("Ошибка создания конфигурации: %s\n", why);
  endProcess(-1);
}

// Writes the settings into a new copy of the program, puts the copy in the program's place and
// reads them back from there: only then is the configuration done.
// The request's identity is decided here from what the program file holds
// (a /config), or was taken with the settings of another file (taken).
[[noreturn]] void configureExecutable(ConfigRequest request, bool taken, const std::string& said = "") {
  std::string executable = ownExecutablePath();
  if (executable.empty()) refuseConfiguration("путь файла программы не определён.");
  removeSetAside(executable);
  std::string image;
  if (!readWholeFile(executable, image)) {
    logLine("Ошибка создания конфигурации: файл программы '%s' не читается.\n", executable.c_str());
    endProcess(-1);
  }
  // The identity must be settled before patchSettings, which writes it together with the settings.
  // Taken settings bring theirs from the source file, so this file's old block is not consulted.
  // Otherwise any result but found leaves current empty and counts as a file without settings.
  if (taken) {
    request.identity = identityForTakenSettings(request, executable);
  } else {
    ConfigRequest current;
    bool found = readStoredSettings(image, current) == StoredSettings::found;
    request.identity = identityForConfig(current, found, request, executable);
  }
  // own is empty here when newCopyIdentity got no random bytes. patchSettings would then leave the
  // old identity record in place, so the process ends before the program file is replaced.
  if (request.identity.own.empty()) {
    refuseConfiguration("системный источник случайных чисел недоступен.");
  }
  if (!patchSettings(image, request)) {
    logLine("Ошибка создания конфигурации: в файле '%s' нет блока настроек.\n", executable.c_str());
    endProcess(-1);
  }
  int error = 0;
  // Until this call the new settings exist in memory alone. Each failing case ends in endProcess,
  // which does not return, so no case falls into the next; a new failure value needs the same
  // ending or it would run on to the check below.
  switch (replaceExecutable(executable, image, error)) {
    case ExecutableReplace::done:
      break;
    case ExecutableReplace::folderNotWritable:
      logLine("Ошибка создания конфигурации: в папку '%s' нельзя записать файл ('%s').\n",
              folderOf(executable).c_str(), systemErrorText(error).c_str());
      endProcess(-1);
    case ExecutableReplace::notWritten:
      logLine("Ошибка создания конфигурации: файл '%s' не записан ('%s').\n",
              replacementPath(executable).c_str(), systemErrorText(error).c_str());
      endProcess(-1);
    case ExecutableReplace::notReplaced:
      logLine("Ошибка создания конфигурации: файл '%s' не заменён ('%s'), настройки прежние.\n",
              executable.c_str(), systemErrorText(error).c_str());
      endProcess(-1);
    case ExecutableReplace::nameLost:
      logLine(
          "Ошибка создания конфигурации: файл '%s' не заменён ('%s'). Программа с прежними "
          "настройками - '%s', с новыми - '%s': переименуйте одну из них в '%s'.\n",
          executable.c_str(), systemErrorText(error).c_str(), setAsidePath(executable).c_str(),
          replacementPath(executable).c_str(), executable.c_str());
      endProcess(-1);
  }
  std::string placed;
  // The file is read afresh instead of trusting image, so a replacement that reported done but
  // left other content under the name still ends as an error.
  if (!readWholeFile(executable, placed) || !holdsSettings(placed, request)) {
    logLine("Ошибка создания конфигурации: файл '%s' не содержит новых настроек.\n",
            executable.c_str());
    endProcess(-1);
  }
  logNote("Идентификатор копии программы: %s\n", request.identity.own.c_str());
  if (!request.identity.former.empty()) {
    logNote("Записи прежних адреса и пользователя (%s) - записи этой копии\n",
            request.identity.former.c_str());
  }
  // said is held back until the check has passed, so /takeconfig does not announce an address and
  // user that never reached the file.
  if (!said.empty()) logRaw("%s", said.c_str());
  logRaw("Конфигурация обновлена.\n");
  endProcess(0);
}

// The rest of a command form's line after its first word, blanks and one pair
// of enclosing quotes taken off: a path with blanks may be typed either way.
std::string formArgument(const std::string& tail) {
  size_t at = tail.find_first_not_of(kBlanks);
  // For an empty or blank tail at is already npos; a search from there finds nothing, so the test
  // below covers that case too.
  at = tail.find_first_of(kBlanks, at);
  if (at == std::string::npos) return std::string();
  at = tail.find_first_not_of(kBlanks, at);
  if (at == std::string::npos) return std::string();
  size_t end = tail.find_last_not_of(kBlanks);
  std::string argument = tail.substr(at, end + 1 - at);
  // Quotes go when the first and last characters are the same quote mark. A lone quote, or one at
  // a single end, stays part of the path.
  if (argument.size() >= 2 && (argument[0] == '"' || argument[0] == '\'') &&
      argument.back() == argument[0]) {
    argument = argument.substr(1, argument.size() - 2);
  }
  return argument;
}

// Carries the settings of another copy of the program (the one a new version
// replaces) into this one, as /config would write them; only the address and
// the user are shown.
[[noreturn]] void takeSettingsFrom(const std::string& tail) {
  std::string source = formArgument(tail);
  if (source.empty()) {
    logRaw("Неверные параметры. Использование: vk4820.exe /takeconfig <прежний файл программы>\n");
    endProcess(-1);
  }
  // Read whole into memory: a file far larger than the program (a disk
  // image, a log named by mistake) is refused before a byte is read.
  constexpr uint64_t kLargestProgram = 64u << 20;
  uint64_t size = 0;
  // A failed fileSize does not stop here: the read below then decides, and it has a system error
  // to show. A file of exactly 64 MiB, 67108864 bytes, still passes.
  if (fileSize(source, size) && size > kLargestProgram) {
    logLine(
        "Ошибка переноса настроек: файл '%s' размером %llu байт не может быть файлом "
        "программы.\n",
        source.c_str(), static_cast<unsigned long long>(size));
    endProcess(-1);
  }
  std::string image;
  int error = 0;
  if (!readWholeFile(source, image, error)) {
    logLine("Ошибка переноса настроек: файл '%s' не читается ('%s').\n", source.c_str(),
            systemErrorText(error).c_str());
    endProcess(-1);
  }
  ConfigRequest request;
  // Results other than found end the process before configureExecutable is reached, so a bad
  // source leaves this program's file and settings as they were.
  switch (readStoredSettings(image, request)) {
    case StoredSettings::found:
      break;
    case StoredSettings::noBlock:
      logLine("Ошибка переноса настроек: в файле '%s' нет ровно одного блока настроек.\n",
              source.c_str());
      endProcess(-1);
    case StoredSettings::unset:
      logLine("Ошибка переноса настроек: файл '%s' не настроен.\n", source.c_str());
      endProcess(-1);
    case StoredSettings::invalid:
      logLine("Ошибка переноса настроек: блок настроек файла '%s' повреждён.\n", source.c_str());
      endProcess(-1);
  }
  configureExecutable(request, true, "Из файла '" + source + "' взяты адрес " +
                                   addressText(request.octets) + " и пользователь " +
                                   request.user + ".\n");
}

// Shows what this copy is configured for: address and user, never the password.
[[noreturn]] void showSettings() {
  // Reads the block of the running image, not the file on disk.
  ConnectionSettings settings;
  if (!loadConnectionSettings(settingsBlock(), settings)) {
    logRaw("%s", settingsErrorText(SettingsError::unset).c_str());
    endProcess(-1);
  }
  logRaw("Адрес: %s, пользователь: %s\n", settings.address, settings.user);
  endProcess(0);
}

// The identity record: "VKID", own, former and file key (8 bytes each, the
// 16 hex digits as bytes), a byte of flags (1: former, 2: file key), then 4
// bytes of check over all before.
const char kIdentityTag[] = "VKID";
// The offsets come to 4, 12, 20, 28 and 29, and the check ends the record at 33. Each builds on
// the one before, so a changed width moves everything after it and records already stored no
// longer match.
constexpr size_t kKeyBytes = 8;
constexpr size_t kOwnAt = 4;
constexpr size_t kFormerAt = kOwnAt + kKeyBytes;
constexpr size_t kFileKeyAt = kFormerAt + kKeyBytes;
constexpr size_t kFlagsAt = kFileKeyAt + kKeyBytes;
constexpr size_t kCheckAt = kFlagsAt + 1;
static_assert(kCheckAt + 4 == kIdentitySize, "the record's size");
// With the limit at 63 the settings end before offset 196. A limit of 65 would just fit, ending at
// 200; 66 stops the build, where otherwise a long user name would run over the identity.
static_assert(kIdentityOffset >= kSettingsOffset + 2 * (kMaxCredentialLength + 1) + 4,
              "the record stands after the longest settings");
static_assert(kIdentityOffset + kIdentitySize <= kSettingsBlockSize, "inside the block");

bool isKey(const std::string& text) {
  return text.size() == 2 * kKeyBytes &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Text that isKey refuses becomes eight zero bytes, which keeps the record's fields at fixed
// places; the flags tell an absent former or file key from a real one. The test also ensures that
// std::stoi gets two hex digits and cannot throw: "a0" gives 160.
std::string keyBytes(const std::string& key) {
  std::string bytes(kKeyBytes, '\0');
  if (!isKey(key)) return bytes;
  for (size_t i = 0; i < kKeyBytes; ++i) {
    bytes[i] = static_cast<char>(std::stoi(key.substr(2 * i, 2), nullptr, 16));
  }
  return bytes;
}

std::string keyText(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // The casts matter where char is signed: a byte such as 0xA0 would otherwise be negative before
  // the shift.
  for (char c : bytes) {
    text += digits[(static_cast<unsigned char>(c) >> 4) & 15];
    text += digits[static_cast<unsigned char>(c) & 15];
  }
  return text;
}

// 4 bytes that a record's other bytes determine.
std::string identityCheck(const std::string& record) {
  // The cut at kCheckAt lets both sides use this function: identityBytes passes the 29 bytes built
  // so far, readIdentity the full 33, and both check the same bytes.
  return keyBytes(exchangeIdentity(record.substr(0, kCheckAt), "")).substr(0, 4);
}

// The build that runs: its version and the commit of its sources.
[[noreturn]] void showVersion() {
  logRaw("Версия: %s, исходники: %s\n", kVersion, buildCommit());
  endProcess(0);
}

}  // namespace

// own has no flag, so a missing one would be stored as zeros and read back as sixteen "0" digits.
// patchSettings therefore calls this when own is not empty. With former and file key both present
// the flags are 3.
std::string identityBytes(const CopyIdentity& identity) {
  std::string record(kIdentityTag, 4);
  record += keyBytes(identity.own);
  record += keyBytes(identity.former);
  record += keyBytes(identity.fileKey);
  record += static_cast<char>((isKey(identity.former) ? 1 : 0) | (isKey(identity.fileKey) ? 2 : 0));
  return record + identityCheck(record);
}

CopyIdentity readIdentity(const volatile unsigned char* block) {
  std::string record(kIdentitySize, '\0');
  // Copied byte by byte because the block is volatile, which std::memcpy does not accept. The
  // block must reach at least to offset 233.
  for (size_t i = 0; i < kIdentitySize; ++i) {
    record[i] = static_cast<char>(block[kIdentityOffset + i]);
  }
  CopyIdentity identity;
  // A missing tag and a failed check give the same empty identity. readStoredSettings still
  // reports found in that case, so damage here does not cost the address, user or password.
  if (record.compare(0, 4, kIdentityTag, 4) != 0 ||
      record.compare(kCheckAt, 4, identityCheck(record)) != 0) {
    return identity;
  }
  unsigned flags = static_cast<unsigned char>(record[kFlagsAt]);
  identity.own = keyText(record.substr(kOwnAt, kKeyBytes));
  if (flags & 1) identity.former = keyText(record.substr(kFormerAt, kKeyBytes));
  if (flags & 2) identity.fileKey = keyText(record.substr(kFileKeyAt, kKeyBytes));
  return identity;
}

// The key depends on the path's text, not on the file's content. A moved or renamed program
// therefore no longer counts as the same file in identityForConfig.
std::string programFileKey(const std::string& path) {
  // Windows names a file in any letter case.
  return exchangeIdentity(kPathSeparator == '\\' ? asciiLowered(path) : path, "");
}

// The empty string is the failure signal; it travels through the identity functions to
// configureExecutable, which refuses to go on.
std::string newCopyIdentity() {
  unsigned char bytes[kKeyBytes];
  if (!systemRandomBytes(bytes, sizeof bytes)) return std::string();
  return keyText(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// With identity X given in a.exe, re-addressing a.exe keeps X because the file key matches. Copied
// to b.exe, it keeps X if address and user stay the same, and gets a new identity without a former
// one if either changes. A file with settings but no identity gets a new one with a former.
CopyIdentity identityForConfig(const ConfigRequest& current, bool currentFound,
                               const ConfigRequest& request, const std::string& path) {
  CopyIdentity identity;
  std::string fileKey = programFileKey(path);
  // The password is left out of the comparison, so changing it alone never costs a copy its
  // identity.
  bool sameExchange = currentFound && addressText(current.octets) == addressText(request.octets) &&
                      current.user == request.user;
  if (!current.identity.own.empty() &&
      (current.identity.fileKey == fileKey || sameExchange)) {
    identity = current.identity;
  } else {
    identity.own = newCopyIdentity();
    // Settings of an earlier release, re-addressed: their entries are this copy's.
    if (current.identity.own.empty() && currentFound) {
      // Built from the address and user being replaced, not from the requested ones, because the
      // existing entries were made under the old pair.
      identity.former = exchangeIdentity(addressText(current.octets), current.user);
    }
  }
  // Set after either branch. A copied file that kept its identity is thereby tied to its new path
  // and can be re-addressed there later without losing it.
  identity.fileKey = fileKey;
  return identity;
}

// Source and target share one identity afterwards, former included, when the source has its own.
// The file key is replaced by the target's, so a later /config in the target recognises its own
// file.
CopyIdentity identityForTakenSettings(const ConfigRequest& source, const std::string& path) {
  CopyIdentity identity = source.identity;
  if (identity.own.empty()) {
    identity.own = newCopyIdentity();
    identity.former = exchangeIdentity(addressText(source.octets), source.user);
  }
  identity.fileKey = programFileKey(path);
  return identity;
}

std::string maskedCommandLine(const std::string& tail) {
  size_t start = tail.find_first_not_of(kBlanks);
  if (start == std::string::npos) return tail;
  size_t end = tail.find_first_of(kBlanks, start);
  std::string form = tail.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (!equalsIgnoringCase(form, "/config")) return tail;
  size_t at = start;
  for (int word = 1; word < 4; ++word) {  // skip three words: /config, address, user
    at = tail.find_first_of(kBlanks, at);
    if (at == std::string::npos) return tail;
    at = tail.find_first_not_of(kBlanks, at);
    if (at == std::string::npos) return tail;
  }
  return tail.substr(0, at) + "********";
}

std::string settingsErrorText(SettingsError error) {
  switch (error) {
    case SettingsError::none:
      break;
    case SettingsError::configWords:
      return "Неверные параметры. Использование: vk4820.exe /config <ip> <user> <password>";
    case SettingsError::badAddress:
      return "Неверно задан ip-адрес\n";
    case SettingsError::credentialTooLong:
      return "Имя пользователя и пароль - не длиннее " + std::to_string(kMaxCredentialLength) +
             " байт каждый.\n";
    case SettingsError::passwordEndsInFF:
      return "Пароль не может оканчиваться символом с кодом 0xFF.\n";
    case SettingsError::unset:
      return "Конфигурация не задана, используйте ключ /config.\n\n";
  }
  return std::string();
}

// request is filled step by step, so after a refusal it may hold an address without usable
// credentials. Use it when none is returned.
SettingsError parseConfigCommand(const std::string& line, ConfigRequest& request) {
  auto refused = [](SettingsError error) {
    logRaw("%s", settingsErrorText(error).c_str());
    return error;
  };
  // Exactly three words: a password typed with a blank must not be stored in part.
  std::vector<std::string> words = blankSeparatedWords(line);
  if (words.size() != 4 || !equalsIgnoringCase(words[0], "/config")) {
    return refused(SettingsError::configWords);
  }
  if (!parseAddress(words[1], request.octets)) return refused(SettingsError::badAddress);
  request.user = credentialBytes(words[2]);
  request.password = credentialBytes(words[3]);
  // The block keeps bytes; a Cyrillic letter is one byte in the Windows code page, two in UTF-8.
  if (request.user.size() > kMaxCredentialLength ||
      request.password.size() > kMaxCredentialLength) {
    return refused(SettingsError::credentialTooLong);
  }
  // Reversed, the password's last byte lands at offset 64, where 0xFF means "unset".
  if (static_cast<unsigned char>(request.password.back()) == 0xFF) {
    return refused(SettingsError::passwordEndsInFF);
  }
  return SettingsError::none;
}

// Each part's place depends on the length of the one before, so the order of reading is fixed. For
// the password "abc" the bytes at 64 to 66 are "cba", 67 is the terminator, 68 to 71 hold the
// address, and the user starts at 64 + 3 + 5 = 72.
bool loadConnectionSettings(const volatile unsigned char* block, ConnectionSettings& settings) {
  // Clears leftovers of an earlier load, even when false follows. The zeros also terminate the
  // texts copied below, since none of those copies fills its field to the last byte.
  settings = ConnectionSettings{};
  if (block[kSettingsOffset] == 0xFF) return false;
  // Both texts are bounded by the block and by their fields.
  size_t at = kSettingsOffset;
  size_t n = 0;
  char password[kSettingsBlockSize];
  while (at < kSettingsBlockSize && block[at] != 0) password[n++] = static_cast<char>(block[at++]);
  std::reverse(password, password + n);
  // Text beyond 63 bytes is cut, not refused; readStoredSettings is the stricter reader that
  // reports such a block as invalid.
  std::memcpy(settings.password, password, std::min(n, kMaxCredentialLength));
  unsigned char o[4] = {};
  for (int i = 0; i < 4; ++i) {
    size_t p = kSettingsOffset + n + 1 + static_cast<size_t>(i);
    // A password without a terminator runs to the block's end, which puts these positions outside
    // it. They read as 0, and the user below comes out empty.
    o[i] = p < kSettingsBlockSize ? block[p] : 0;
  }
  // The first octet is stored last, so o[3] leads: stored 20, 30, 40, 10 reads as 10.20.30.40.
  snprintf(settings.address, sizeof settings.address, "%d.%d.%d.%d", o[3], o[0], o[1], o[2]);
  at = kSettingsOffset + n + 5;
  size_t m = 0;
  char user[kSettingsBlockSize];
  while (at < kSettingsBlockSize && block[at] != 0) user[m++] = static_cast<char>(block[at++]);
  std::reverse(user, user + m);
  std::memcpy(settings.user, user, std::min(m, kMaxCredentialLength));
  CopyIdentity identity = readIdentity(block);
  std::memcpy(settings.identity, identity.own.data(), identity.own.size());
  std::memcpy(settings.formerIdentity, identity.former.data(), identity.former.size());
  return true;
}

std::string settingsBytes(const unsigned char octets[4], const std::string& user,
                          const std::string& password) {
  std::string bytes(password.rbegin(), password.rend());
  bytes += '\0';
  bytes += static_cast<char>(octets[1]);
  bytes += static_cast<char>(octets[2]);
  bytes += static_cast<char>(octets[3]);
  bytes += static_cast<char>(octets[0]);
  bytes.append(user.rbegin(), user.rend());
  bytes += '\0';
  return bytes;
}

size_t findSettingsBlock(const std::string& image) {
  std::string marker(kMarkerSize, '\0');
  const volatile unsigned char* block = settingsBlock();
  // The marker is taken from the running block instead of being written out again as a constant. A
  // second copy of those bytes in the executable would make the uniqueness test below fail.
  for (size_t i = 0; i < kMarkerSize; ++i) marker[i] = static_cast<char>(block[i]);
  size_t at = image.find(marker);
  // A second marker would leave it open which block the program reads.
  if (at == std::string::npos || image.size() < at + kSettingsBlockSize ||
      image.find(marker, at + 1) != std::string::npos) {
    return std::string::npos;
  }
  return at;
}

bool patchSettings(std::string& image, const ConfigRequest& request) {
  size_t at = findSettingsBlock(image);
  if (at == std::string::npos) return false;
  std::string bytes = settingsBytes(request.octets, request.user, request.password);
  // Exactly as many bytes are replaced as are written, so the image keeps its size and everything
  // after the block stays at its offset.
  image.replace(at + kSettingsOffset, bytes.size(), bytes);
  // Without an own identity the record already in the image is left untouched.
  if (!request.identity.own.empty()) {
    image.replace(at + kIdentityOffset, kIdentitySize, identityBytes(request.identity));
  }
  return true;
}

// request is written after all checks have passed, so it is unchanged for any result but found.
StoredSettings readStoredSettings(const std::string& image, ConfigRequest& request) {
  size_t at = findSettingsBlock(image);
  if (at == std::string::npos) return StoredSettings::noBlock;
  const auto* block = reinterpret_cast<const unsigned char*>(image.data() + at);
  if (block[kSettingsOffset] == 0xFF) return StoredSettings::unset;
  // Both texts and the address between them must end inside the block, each
  // text within its limit and not empty, as /config writes them.
  const unsigned char* start = block + kSettingsOffset;
  const unsigned char* end = block + kSettingsBlockSize;
  const unsigned char* nul = std::find(start, end, 0);
  size_t n = static_cast<size_t>(nul - start);
  // Six bytes from the terminator on are the least that can follow: the terminator, four octets
  // and one byte at the user's place. This keeps userStart inside the block for the search below.
  if (nul == end || n == 0 || n > kMaxCredentialLength || end - nul < 6) {
    return StoredSettings::invalid;
  }
  const unsigned char* userStart = nul + 5;
  const unsigned char* userEnd = std::find(userStart, end, 0);
  size_t m = static_cast<size_t>(userEnd - userStart);
  if (userEnd == end || m == 0 || m > kMaxCredentialLength) return StoredSettings::invalid;
  auto reversed = [](const unsigned char* from, size_t length) {
    std::string text(reinterpret_cast<const char*>(from), length);
    std::reverse(text.begin(), text.end());
    return text;
  };
  request.password = reversed(start, n);
  request.user = reversed(userStart, m);
  request.octets[1] = nul[1];
  request.octets[2] = nul[2];
  request.octets[3] = nul[3];
  request.octets[0] = nul[4];
  request.identity = readIdentity(block);
  return StoredSettings::found;
}

// Decodes with loadConnectionSettings, the reader an ordinary run uses, so the comparison is with
// what the next start would see. The identity is compared when the request carries one.
bool holdsSettings(const std::string& image, const ConfigRequest& request) {
  size_t at = findSettingsBlock(image);
  if (at == std::string::npos) return false;
  ConnectionSettings stored;
  const auto* block = reinterpret_cast<const unsigned char*>(image.data() + at);
  CopyIdentity identity = readIdentity(block);
  return loadConnectionSettings(block, stored) && addressText(request.octets) == stored.address &&
         request.user == stored.user && request.password == stored.password &&
         (request.identity.own.empty() ||
          (identity.own == request.identity.own && identity.former == request.identity.former &&
           identity.fileKey == request.identity.fileKey));
}

// The forms come before the settings are loaded because /config and /takeconfig must work on a
// copy that is still unset. Their handlers do not return, so control gets past them for an
// ordinary command line or a refused /config.
SettingsError dispatchCommandForm(const std::string& tail, ConnectionSettings& settings,
                                  RunOptions& options) {
  std::vector<std::string> words = blankSeparatedWords(tail);
  if (!words.empty() && equalsIgnoringCase(words[0], "/config")) {
    ConfigRequest request;
    SettingsError error = parseConfigCommand(tail, request);
    if (error != SettingsError::none) return error;
    configureExecutable(request, false);
  }
  // Any number of words is accepted because the path may contain blanks. The two forms below must
  // stand alone; with more words they go on to the settings load and the option scan.
  if (!words.empty() && equalsIgnoringCase(words[0], kTakeSettingsForm)) takeSettingsFrom(tail);
  if (words.size() == 1 && equalsIgnoringCase(words[0], kShowSettingsForm)) showSettings();
  if (words.size() == 1 && equalsIgnoringCase(words[0], kVersionForm)) showVersion();
  // A configuration on Windows leaves the old program file aside until nothing runs from it.
  removeSetAside(ownExecutablePath());
  if (!loadConnectionSettings(settingsBlock(), settings)) {
    logRaw("%s", settingsErrorText(SettingsError::unset).c_str());
    printUsage(options);
    return SettingsError::unset;
  }
  return SettingsError::none;
}
