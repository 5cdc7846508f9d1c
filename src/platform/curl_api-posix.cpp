/*
 * Fills a table of libcurl function pointers at run time through dlopen and dlsym. The first
 * curlApi call builds one static LoadedCurl, whose constructor loads the library, looks up the
 * functions and runs libcurl's global init. The outcome is settled there once: later calls get the
 * same table or the same error text, with no new try.
 */
#include "platform/curl_api-posix.h"

#include <dlfcn.h>

namespace {

// The names libcurl 7 and 8 go by: the OpenSSL build every distribution has,
// then Debian's GnuTLS build, which is often installed without the other.
constexpr const char* kLibraryNames[] = {"libcurl.so.4", "libcurl-gnutls.so.4"};

// Function is deduced from slot, so the cast takes the type of the table's field. Names not found
// gather in missing, as in "curl_free, curl_multi_wait".
template <typename Function>
void findFunction(void* library, const char* name, Function& slot, std::string& missing) {
  slot = reinterpret_cast<Function>(dlsym(library, name));
  if (slot == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
}

class LoadedCurl {
 public:
  LoadedCurl() {
    std::string why;
    for (const char* name : kLibraryNames) {
      library_ = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (library_ != nullptr) break;
      const char* text = dlerror();
      // The first failure's text is kept, so the message speaks of libcurl.so.4 even when the
      // second name fails too.
      if (why.empty() && text != nullptr) why = text;
    }
    if (library_ == nullptr) {
      error_ = "Не удалось загрузить библиотеку libcurl (пакет libcurl4 или libcurl): " + why;
      return;
    }
    std::string missing;
    findFunction(library_, "curl_global_init", api_.globalInit, missing);
    findFunction(library_, "curl_global_cleanup", api_.globalCleanup, missing);
    findFunction(library_, "curl_easy_init", api_.easyInit, missing);
    findFunction(library_, "curl_easy_cleanup", api_.easyCleanup, missing);
    findFunction(library_, "curl_easy_setopt", api_.easySetopt, missing);
    findFunction(library_, "curl_easy_getinfo", api_.easyGetinfo, missing);
    findFunction(library_, "curl_easy_strerror", api_.easyStrerror, missing);
    findFunction(library_, "curl_easy_escape", api_.easyEscape, missing);
    findFunction(library_, "curl_free", api_.free, missing);
    findFunction(library_, "curl_slist_append", api_.slistAppend, missing);
    findFunction(library_, "curl_slist_free_all", api_.slistFreeAll, missing);
    findFunction(library_, "curl_multi_init", api_.multiInit, missing);
    findFunction(library_, "curl_multi_cleanup", api_.multiCleanup, missing);
    findFunction(library_, "curl_multi_add_handle", api_.multiAddHandle, missing);
    findFunction(library_, "curl_multi_remove_handle", api_.multiRemoveHandle, missing);
    findFunction(library_, "curl_multi_perform", api_.multiPerform, missing);
    findFunction(library_, "curl_multi_fdset", api_.multiFdset, missing);
    findFunction(library_, "curl_multi_wait", api_.multiWait, missing);
    findFunction(library_, "curl_multi_info_read", api_.multiInfoRead, missing);
    if (!missing.empty()) {
      error_ = "Библиотека libcurl слишком старая, в ней нет " + missing;
      return;
    }
    // A missing curl_multi_poll does not stop the load: its name goes into a string nobody reads,
    // and the slot stays null for callers to check.
    std::string optional;
    findFunction(library_, "curl_multi_poll", api_.multiPoll, optional);
    // Called through the table, so only after the check for missing functions.
    if (api_.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      error_ = "Библиотека libcurl не инициализирована";
      return;
    }
    ready_ = true;
  }
  ~LoadedCurl() {
    // The cleanup's code lives in the library, so it must run before dlclose.
    if (ready_) api_.globalCleanup();
    if (library_ != nullptr) dlclose(library_);
  }
  LoadedCurl(const LoadedCurl&) = delete;
  LoadedCurl& operator=(const LoadedCurl&) = delete;

  // A table left partly filled by a failed load is never handed out.
  const CurlApi* api() const { return ready_ ? &api_ : nullptr; }
  const std::string& error() const { return error_; }

 private:
  void* library_ = nullptr;
  CurlApi api_{};
  bool ready_ = false;
  std::string error_;
};

}  // namespace

const CurlApi* curlApi(std::string& error) {
  static LoadedCurl loaded;
  // On success error is left as the caller passed it.
  if (loaded.api() == nullptr) error = loaded.error();
  return loaded.api();
}
