#include "cli/settings.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"
#include "cli/usage.h"
#include "platform/files.h"
#include "platform/process.h"
#include "util/helpers.h"

ConnectionSettings connectionSettings;

namespace {

// How long /rewrite and /clear wait for the process before them to end.
constexpr auto kHandOverLimit = std::chrono::seconds(30);
constexpr auto kHandOverPause = std::chrono::milliseconds(100);

using File = FilePtr;

// What separates the words of a command form: the blanks scanf skips.
const char* const kBlanks = " \t\r\n\v\f";

bool samePath(const std::string& a, const std::string& b) {
  return kCaseInsensitiveNames ? asciiLowered(a) == asciiLowered(b) : a == b;
}

// Repeats an operation until it succeeds or the hand-over time is up.
template <typename Operation>
bool retry(Operation operation) {
  auto deadline = std::chrono::steady_clock::now() + kHandOverLimit;
  for (;;) {
    if (operation()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kHandOverPause);
  }
}

[[noreturn]] void endProcess(int code) {
  std::fflush(stdout);
  std::exit(code);
}

[[noreturn]] void configureExecutable(const unsigned char octets[4], const std::string& user,
                                      const std::string& password) {
  std::string executable = ownExecutablePath();
  std::string copy = copyPathFor(executable);
  if (copy.empty()) {
    logLine("Путь программы '%s' не оканчивается на '%s'.\n", executable.c_str(),
            kExecutableSuffix);
  }
  if (copy.empty() || samePath(copy, executable) || !copyFile(executable, copy)) {
    logLine("Ошибка создания конфигурации 1.\n");
    endProcess(-1);
  }
  if (patchSettingsBlock(copy, octets, user, password) < 0) {
    logLine("Ошибка создания конфигурации 2.\n");
    endProcess(-1);
  }
  if (!startDetached(copy, {"/rewrite", executable})) {
    deleteFile(copy);
    logLine("Ошибка создания конфигурации 3.\n");
    endProcess(-1);
  }
  logRaw("Конфигурация обновлена.\n");
  endProcess(0);
}

// Runs in the patched copy: puts itself in place of the executable.
[[noreturn]] void rewriteExecutable(const std::string& target) {
  std::string self = ownExecutablePath();
  if (!samePath(copyPathFor(target), self)) {
    logLine("Путь '%s' не принадлежит этой копии программы.\n", target.c_str());
    endProcess(-1);
  }
  if (!retry([&] { return copyFile(self, target); })) {
    logLine("Не удалось заменить файл '%s'.\n", target.c_str());
    endProcess(-1);
  }
  if (!startDetached(target, {"/clear", self})) endProcess(-1);
  endProcess(0);
}

// Runs in the executable, which now holds the new settings: deletes the copy.
[[noreturn]] void removeCopy(const std::string& copy) {
  if (!samePath(copyPathFor(ownExecutablePath()), copy)) {
    logLine("Путь '%s' не является копией этой программы.\n", copy.c_str());
    endProcess(-1);
  }
  if (!retry([&] { return deleteFile(copy) || !pathExists(copy); })) {
    logLine("Не удалось удалить файл '%s'.\n", copy.c_str());
    endProcess(-1);
  }
  logRaw("Конфигурация обновлена.\n");
  endProcess(0);
}

int32_t configureCommand(const std::string& tail) {
  ConfigRequest request;
  int32_t code = parseConfigCommand(tail, request);
  if (code < 0) return code;
  configureExecutable(request.octets, request.user, request.password);
}

}  // namespace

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

int32_t parseConfigCommand(const std::string& line, ConfigRequest& request) {
  int octet[4] = {};
  std::vector<char> user(line.size() + 1), password(line.size() + 1);
  std::string text = line.size() >= 7 ? "/config" + line.substr(7) : line;
  if (sscanf(text.c_str(), "/config %d.%d.%d.%d %s %s", &octet[0], &octet[1], &octet[2], &octet[3],
             user.data(), password.data()) < 6) {
    logRaw("Неверные параметры. Использование: vk4820.exe /config <ip> <user> <password>");
    return kSettingsFailed;
  }
  for (int i = 0; i < 4; ++i) {
    if (octet[i] < 0 || octet[i] > 255) {
      logRaw("Неверно задан ip-адрес\n");
      return kSettingsBadAddress;
    }
    request.octets[i] = static_cast<unsigned char>(octet[i]);
  }
  request.user = user.data();
  request.password = password.data();
  if (request.user.size() > kMaxCredentialLength ||
      request.password.size() > kMaxCredentialLength) {
    logRaw("Имя пользователя и пароль - не длиннее %d символов.\n",
           static_cast<int>(kMaxCredentialLength));
    return kSettingsFailed;
  }
  // Reversed, the password's last byte lands at offset 64, where 0xFF means "unset".
  if (static_cast<unsigned char>(request.password.back()) == 0xFF) {
    logRaw("Пароль не может оканчиваться символом с кодом 0xFF.\n");
    return kSettingsFailed;
  }
  return 1;
}

bool loadConnectionSettings(const volatile unsigned char* block, ConnectionSettings& settings) {
  settings = ConnectionSettings{};
  if (block[kSettingsOffset] == 0xFF) return false;
  // Both texts are bounded by the block and by their fields.
  size_t at = kSettingsOffset;
  size_t n = 0;
  char password[kSettingsBlockSize];
  while (at < kSettingsBlockSize && block[at] != 0) password[n++] = static_cast<char>(block[at++]);
  std::reverse(password, password + n);
  std::memcpy(settings.password, password, std::min(n, kMaxCredentialLength));
  unsigned char o[4] = {};
  for (int i = 0; i < 4; ++i) {
    size_t p = kSettingsOffset + n + 1 + static_cast<size_t>(i);
    o[i] = p < kSettingsBlockSize ? block[p] : 0;
  }
  snprintf(settings.address, sizeof settings.address, "%d.%d.%d.%d", o[3], o[0], o[1], o[2]);
  at = kSettingsOffset + n + 5;
  size_t m = 0;
  char user[kSettingsBlockSize];
  while (at < kSettingsBlockSize && block[at] != 0) user[m++] = static_cast<char>(block[at++]);
  std::reverse(user, user + m);
  std::memcpy(settings.user, user, std::min(m, kMaxCredentialLength));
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

int32_t patchSettingsBlock(const std::string& path, const unsigned char octets[4],
                           const std::string& user, const std::string& password) {
  File file(fopen(path.c_str(), "rb+"));
  if (!file) {
    logLine("Ошибка создания/открытия файла '%s'.\n", path.c_str());
    return kSettingsFailed;
  }
  std::vector<unsigned char> content;
  unsigned char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file.get())) > 0)
    content.insert(content.end(), chunk, chunk + n);
  unsigned char marker[kMarkerSize];
  const volatile unsigned char* block = settingsBlock();
  for (size_t i = 0; i < kMarkerSize; ++i) marker[i] = block[i];
  auto found = std::search(content.begin(), content.end(), marker, marker + kMarkerSize);
  if (found == content.end()) return 1;  // no block: the file stays as it is
  long at = static_cast<long>(std::distance(content.begin(), found) + kSettingsOffset);
  std::string bytes = settingsBytes(octets, user, password);
  if (fseek(file.get(), at, SEEK_SET) != 0 ||
      fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() ||
      fclose(file.release()) != 0) {
    logLine("Ошибка создания/открытия файла '%s'.\n", path.c_str());
    return kSettingsFailed;
  }
  return 1;
}

std::string copyPathFor(const std::string& executable) {
  std::string suffix = kExecutableSuffix;
  if (executable.size() <= suffix.size()) return std::string();
  size_t end = executable.size() - suffix.size();
  if (!samePath(executable.substr(end), suffix)) return std::string();
  char last = executable[end - 1];
  if (last == '/' || last == '\\' || last == ':') return std::string();
  std::string copy = executable;
  copy[end - 1] = 'x';
  return copy;
}

int32_t dispatchCommandForm(const std::string& tail) {
  const char* blanks = kBlanks;
  std::string form, argument;
  size_t start = tail.find_first_not_of(blanks);
  if (start != std::string::npos) {
    size_t end = tail.find_first_of(blanks, start);
    form = asciiLowered(
        tail.substr(start, end == std::string::npos ? std::string::npos : end - start));
    size_t next = end == std::string::npos ? end : tail.find_first_not_of(blanks, end);
    if (next != std::string::npos) {
      argument = tail.substr(next);
      argument.erase(argument.find_last_not_of(' ') + 1);
    }
  }
  if (form == "/config") return configureCommand(tail.substr(start));
  if (form == "/rewrite" || form == "/clear") {
    if (argument.empty()) {
      logRaw("Не указан путь файла для ключа %s.\n", form.c_str());
      return kSettingsFailed;
    }
    if (form == "/rewrite") rewriteExecutable(argument);
    removeCopy(argument);
  }
  if (!loadConnectionSettings(settingsBlock(), connectionSettings)) {
    logRaw("Конфигурация не задана, используйте ключ /config.\n\n");
    printUsage();
    return kSettingsUnset;
  }
  return 1;
}
