// FtpWire over the WinINet C API: one internet session, one FTP connection;
// listings come over a short connection of their own (ftp_raw_listing-win32).

#include "platform/ftp_wire.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/ftp_raw_listing-win32.h"
#include "platform/ftp_session-win32.h"
#include "platform/handle-win32.h"
#include "platform/wide-win32.h"

FtpWire::FtpWire() : impl_(std::make_unique<Impl>()) {}
FtpWire::~FtpWire() = default;

bool FtpWire::connect(const std::string& host, const std::string& user, const std::string& password,
                      bool passive) {
  Impl& s = *impl_;
  s.passive = passive;
  s.binaryType = false;
  s.connection.reset();
  s.session.reset(InternetOpenA("vk4820", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (!s.session) return s.fail();
  // Bounded waits: a silent server must not hang a scheduled run.
  s.setTimeout(INTERNET_OPTION_CONNECT_TIMEOUT, kConnectMs);
  s.setTimeout(INTERNET_OPTION_RECEIVE_TIMEOUT, kStallMs);
  s.setTimeout(INTERNET_OPTION_SEND_TIMEOUT, kStallMs);
  s.setTimeout(INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, kStallMs);
  s.setTimeout(INTERNET_OPTION_DATA_SEND_TIMEOUT, kStallMs);
  s.setTimeout(INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, kStallMs);
  s.setTimeout(INTERNET_OPTION_CONTROL_SEND_TIMEOUT, kStallMs);
  if (!s.watch) s.watch = std::make_unique<StallWatch>();
  s.watch->setHandler(s.stallHandler);
  // The greeting and the login are watched as every later call: a server
  // that keeps talking without end passes every receive timeout. The
  // connection has no handle yet, so the watch closes the session's.
  s.watch->arm(s.session.get());
  HINTERNET connection = InternetConnectA(s.session.get(), host.c_str(), INTERNET_DEFAULT_FTP_PORT,
                                          user.c_str(), password.c_str(), INTERNET_SERVICE_FTP,
                                          passive ? INTERNET_FLAG_PASSIVE : 0, kContext);
  DWORD code = GetLastError();
  // A closed session took whatever came of it along.
  if (s.watch->disarm()) return s.stalled(s.session);
  s.connection.reset(connection);
  if (!s.connection) return s.fail(code);
  s.host = host;
  s.user = user;
  s.password = password;
  return true;
}

bool FtpWire::changeDirectory(const std::string& directory) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  return s.guarded(
      [&] { return FtpSetCurrentDirectoryA(s.connection.get(), directory.c_str()) != 0; });
}

bool FtpWire::list(FtpRawListing& raw,
                   const std::function<bool(const std::string& text)>& wantNames) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  char directory[MAX_PATH + 1] = {};
  DWORD length = sizeof directory;
  if (!s.guarded(
          [&] { return FtpGetCurrentDirectoryA(s.connection.get(), directory, &length) != 0; })) {
    return false;
  }
  return fetchRawListing(s.host, s.user, s.password, s.passive, directory, raw, wantNames, s.error);
}

bool FtpWire::sizeReply(const std::string& remoteName, int32_t& code, std::string& reply) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  // Binary type first: some servers give no size in ASCII type.
  for (const std::string& command : {std::string("TYPE I"), "SIZE " + remoteName}) {
    if (!s.guarded([&] {
          return FtpCommandA(s.connection.get(), FALSE, FTP_TRANSFER_TYPE_BINARY, command.c_str(),
                             kContext, nullptr) != 0;
        })) {
      return false;
    }
  }
  DWORD number = 0;
  char text[1024] = {};
  DWORD length = sizeof text - 1;
  if (!InternetGetLastResponseInfoA(&number, text, &length)) text[0] = '\0';
  code = -1;
  reply = text;
  return true;
}

// The remote file's data into out, watched for stalls, within expectedSize
// when given; the handle closed.
bool FtpWire::Impl::receive(InternetHandle& remote, HANDLE out,
                            std::optional<uint64_t> expectedSize, const std::string& partPath) {
  uint64_t received = 0;
  std::vector<char> buffer(65536);
  bool ok = true;
  watch->arm(remote.get(), partPath);
  while (ok) {
    DWORD got = 0;
    BOOL read =
        InternetReadFile(remote.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got);
    DWORD code = GetLastError();
    watch->progress();
    if (!read) {
      ok = watch->disarm() ? stalled(remote) : fail(code);
      break;
    }
    if (got == 0) break;
    if (expectedSize && received + got > *expectedSize) {
      // An endless or oversized stream must not fill the disk.
      error = ftpFault(-1, FtpFault::overrun);
      error.received = received + got;
      error.expected = *expectedSize;
      ok = false;
      break;
    }
    DWORD written = 0;
    BOOL wrote = WriteFile(out, buffer.data(), got, &written, nullptr);
    if (!wrote || written != got) {
      // A short write that reports success is a full disk.
      ok = failLocal(wrote ? ERROR_DISK_FULL : GetLastError());
      break;
    }
    received += got;
  }
  if (watch->disarm() && ok) ok = stalled(remote);
  if (ok && !remote.close()) ok = fail();
  remote.reset();
  if (ok && expectedSize && received != *expectedSize) {
    error = ftpFault(-1, FtpFault::incomplete);
    error.received = received;
    error.expected = *expectedSize;
    ok = false;
  }
  return ok;
}

bool FtpWire::get(const std::string& remoteName, const std::string& localPath,
                  std::optional<uint64_t> expectedSize) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  // The data goes to a side file that replaces localPath only when complete,
  // so a broken transfer never leaves a cut-off copy under the real name.
  // It is this run's own and new: whatever stands under its name (a link to
  // a file outside, say) is never written through.
  std::string partPath = localPath + "." + std::to_string(GetCurrentProcessId()) + ".part";
  bool ok = true;
  {
    // Shared for deletion, so that the stall watch can remove it while open.
    Handle out(CreateFileW(widened(partPath).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr));
    if (!out.valid()) {
      DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
        s.error = ftpFault(static_cast<int32_t>(code), FtpFault::fileExists, partPath);
        return false;
      }
      return s.failLocal(code);
    }
    InternetHandle remote;
    ok = s.guarded(
        [&] {
          remote.reset(FtpOpenFileA(s.connection.get(), remoteName.c_str(), GENERIC_READ,
                                    FTP_TRANSFER_TYPE_BINARY | INTERNET_FLAG_RELOAD, kContext));
          return static_cast<bool>(remote);
        },
        partPath);
    if (!ok) remote.release();
    if (ok) ok = s.receive(remote, out.get(), expectedSize, partPath);
    if (ok && !out.close()) ok = s.failLocal(GetLastError());
  }
  // Never over a file that stands there: it is not this transfer's (a case
  // twin of the remote name, say, or a name Windows takes for the same).
  bool taken = false;
  if (ok && !moveFileNoReplace(partPath, localPath, taken)) {
    DWORD code = GetLastError();
    if (taken) {
      s.error = ftpFault(static_cast<int32_t>(code), FtpFault::fileExists, localPath);
      ok = false;
    } else {
      ok = s.failLocal(code);
    }
  }
  if (!ok) DeleteFileW(widened(partPath).c_str());
  return ok;
}

bool FtpWire::put(const std::string& localPath, const std::string& remoteName) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  return s.guarded([&] {
    // The remote name as the ANSI call reads it: the exchange gets the same bytes.
    return FtpPutFileW(s.connection.get(), widened(localPath).c_str(),
                       widenedFrom(remoteName, CP_ACP).c_str(), FTP_TRANSFER_TYPE_BINARY,
                       kContext) != 0;
  });
}

bool FtpWire::fileInfo(const std::string& remoteName, FtpInfoReplies& replies, bool askSize,
                       bool askTime) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  int32_t codes[3] = {0, 0, 0};
  std::string answers[3];
  const char* commands[3] = {"TYPE I", "SIZE ", "MDTM "};
  // SIZE needs binary mode (servers refuse it in ASCII), asked once on the connection.
  bool asked[3] = {askSize && !s.binaryType, askSize, askTime};
  for (int i = 0; i < 3; ++i) {
    if (!asked[i]) continue;
    std::string command = commands[i] + (i == 0 ? std::string() : remoteName);
    // A refusal is an answer here: only a lost connection fails the question.
    s.watch->arm(s.connection.get());
    BOOL sent = FtpCommandA(s.connection.get(), FALSE, FTP_TRANSFER_TYPE_BINARY, command.c_str(),
                            kContext, nullptr);
    DWORD code = GetLastError();
    if (s.watch->disarm()) return s.stalled(s.connection);
    if (!sent && code != ERROR_INTERNET_EXTENDED_ERROR) return s.fail(code);
    DWORD number = 0;
    char text[1024] = {};
    DWORD length = sizeof text - 1;
    if (!InternetGetLastResponseInfoA(&number, text, &length)) length = 0;
    answers[i].assign(text, length < sizeof text ? length : sizeof text - 1);
    answers[i].resize(std::strlen(answers[i].c_str()));
    if (i == 0) {
      s.binaryType = answers[i].compare(0, 3, "200") == 0;
      continue;
    }
    const std::string& r = answers[i];
    if (r.size() >= 3 && r[0] >= '1' && r[0] <= '5' && r[1] >= '0' && r[1] <= '9' && r[2] >= '0' &&
        r[2] <= '9') {
      codes[i] = (r[0] - '0') * 100 + (r[1] - '0') * 10 + (r[2] - '0');
    }
  }
  replies = FtpInfoReplies{codes[1], answers[1], codes[2], answers[2]};
  return true;
}

bool FtpWire::remove(const std::string& remoteName) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  return s.guarded([&] { return FtpDeleteFileA(s.connection.get(), remoteName.c_str()) != 0; });
}

bool FtpWire::rename(const std::string& from, const std::string& to) {
  Impl& s = *impl_;
  if (!s.connection) return s.notConnected();
  return s.guarded(
      [&] { return FtpRenameFileA(s.connection.get(), from.c_str(), to.c_str()) != 0; });
}

void FtpWire::close() {
  impl_->watch.reset();
  impl_->connection.reset();
  impl_->session.reset();
}

const FtpError& FtpWire::lastError() const {
  impl_->error.passiveMode = impl_->passive;
  return impl_->error;
}

void FtpWire::setStallHandler(StallHandler handler) {
  impl_->stallHandler = handler;
  if (impl_->watch) impl_->watch->setHandler(handler);
}
