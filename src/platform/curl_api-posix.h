// The libcurl functions the FTP client uses, found in the system's libcurl at
// run time. The program is then bound to no distribution's libcurl symbol
// versions, and everything that needs no FTP (mode l, /config) runs on a
// machine without libcurl. curl.h gives the types and constants only.
#pragma once

#include <curl/curl.h>

#include <string>

struct CurlApi {
  decltype(&curl_global_init) globalInit;
  decltype(&curl_global_cleanup) globalCleanup;
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_cleanup) easyCleanup;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_easy_escape) easyEscape;
  decltype(&curl_free) free;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
  decltype(&curl_multi_init) multiInit;
  decltype(&curl_multi_cleanup) multiCleanup;
  decltype(&curl_multi_add_handle) multiAddHandle;
  decltype(&curl_multi_remove_handle) multiRemoveHandle;
  decltype(&curl_multi_perform) multiPerform;
  decltype(&curl_multi_fdset) multiFdset;
  decltype(&curl_multi_wait) multiWait;
  decltype(&curl_multi_info_read) multiInfoRead;
  // libcurl 7.66 and later; null before (Debian 10 has 7.64, RHEL 8 7.61).
  decltype(&curl_multi_poll) multiPoll;
};

// The table, loaded and curl_global_init'ed at the first call and kept to the
// end of the process; null when libcurl cannot be loaded, error then saying why.
const CurlApi* curlApi(std::string& error);
