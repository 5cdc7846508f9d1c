// The session state of FtpWire over WinINet: the operator's texts for the
// library's failures, the stall watch, and how a failure is recorded.

#include "platform/ftp_wire-win32.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/wide-win32.h"

namespace {

struct LocalFreeDeleter {
  void operator()(wchar_t* text) const { LocalFree(text); }
};

std::string numberText(const char* what, DWORD code) {
  char text[64];
  snprintf(text, sizeof text, "%s %lu", what, static_cast<unsigned long>(code));
  return text;
}

}  // namespace

// The system's text for a code in the user's language, on one line; the
// internet library keeps the texts of its own codes in its module.
std::string systemText(DWORD code) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if (code >= INTERNET_ERROR_BASE && code <= INTERNET_ERROR_LAST) {
    module = GetModuleHandleW(L"wininet.dll");
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  } else {
    flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  }
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(flags, module, code, LANG_USER_DEFAULT,
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::unique_ptr<wchar_t, LocalFreeDeleter> owned(buffer);
  if (length == 0 || buffer == nullptr) {
    return numberText(module ? "Ошибка WinINet" : "Системная ошибка", code);
  }
  std::string text = narrowed(buffer, length);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The failures a run meets most, which the operator can act on.
FtpFault commonFault(DWORD code) {
  switch (code) {
    case ERROR_INTERNET_CANNOT_CONNECT:
      return FtpFault::cannotConnect;
    case ERROR_INTERNET_TIMEOUT:
      return FtpFault::replyTimeout;
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
      return FtpFault::hostNotFound;
    case ERROR_INTERNET_CONNECTION_ABORTED:
    case ERROR_INTERNET_CONNECTION_RESET:
      return FtpFault::connectionLost;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return FtpFault::diskFull;
    default:
      return FtpFault::none;
  }
}

FtpFault localFault(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return FtpFault::noWriteAccess;
    case ERROR_PATH_NOT_FOUND:
      return FtpFault::localFolderMissing;
    default:
      return commonFault(code);
  }
}

FtpError systemError(DWORD code, FtpFault fault) {
  return ftpFault(static_cast<int32_t>(code), fault,
                  fault == FtpFault::none ? systemText(code) : std::string());
}

void StallWatch::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    wake_.wait_for(lock, std::chrono::seconds(1));
    if (watched_ != nullptr && GetTickCount64() - last_ >= kStallMs) {
      // Closing the handle ends a blocked call in WinINet.
      InternetCloseHandle(watched_);
      watched_ = nullptr;
      fired_ = true;
      armed_ = true;
      last_ = GetTickCount64();
    } else if (armed_ && fired_ && GetTickCount64() - last_ >= kGraceMs) {
      // Still blocked: nothing but the end of the process frees the run.
      if (!sidePath_.empty()) DeleteFileW(widened(sidePath_).c_str());
      if (handler_ != nullptr) {
        handler_(ftpFault(static_cast<int32_t>(ERROR_INTERNET_TIMEOUT), FtpFault::replyTimeout));
      }
      ExitProcess(static_cast<UINT>(-1));
    }
  }
}

bool FtpWire::Impl::fail(DWORD code) {
  // A refused login comes as a code of its own, yet the server said why.
  if (code == ERROR_INTERNET_EXTENDED_ERROR || code == ERROR_INTERNET_LOGIN_FAILURE) {
    DWORD number = 0;
    DWORD length = 0;
    InternetGetLastResponseInfoA(&number, nullptr, &length);
    // A reply beyond any FTP server's is no text for the operator.
    if (length > kMaxReplyBytes) {
      error = ftpFault(-1, FtpFault::replyTooLong);
      return false;
    }
    // However long the reply, all of it: it is what the operator needs.
    std::vector<char> text(length + 1, '\0');
    DWORD size = static_cast<DWORD>(text.size());
    if (InternetGetLastResponseInfoA(&number, text.data(), &size)) {
      std::string reply(text.data(), size < text.size() ? size : text.size() - 1);
      reply.resize(std::strlen(reply.c_str()));
      // The reply as it came over the wire, each line ended by CR LF (not
      // every WinINet keeps the last one).
      if (!reply.empty() && reply.back() != '\n') reply += "\r\n";
      // The reply's own code is what servers document and operators look up.
      int32_t replyCode = static_cast<int32_t>(number);
      if (reply.size() >= 3 && reply[0] >= '1' && reply[0] <= '5' && reply[1] >= '0' &&
          reply[1] <= '9' && reply[2] >= '0' && reply[2] <= '9') {
        replyCode = (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
      }
      error = FtpError{replyCode, reply, true};
      return false;
    }
  }
  error = systemError(code, commonFault(code));
  return false;
}

bool FtpWire::Impl::failLocal(DWORD code) {
  error = systemError(code, localFault(code));
  return false;
}

bool FtpWire::Impl::stalled(InternetHandle& closed) {
  closed.release();
  if (&closed != &connection) connection.reset();
  error = ftpFault(static_cast<int32_t>(ERROR_INTERNET_TIMEOUT), FtpFault::replyTimeout);
  return false;
}

bool FtpWire::Impl::notConnected() {
  error = ftpFault(-1, FtpFault::notConnected);
  return false;
}

void FtpWire::Impl::setTimeout(DWORD option, DWORD milliseconds) {
  InternetSetOptionA(session.get(), option, &milliseconds, sizeof milliseconds);
}
