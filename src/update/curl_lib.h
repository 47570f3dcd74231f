// libcurl, loaded the first time a transfer needs it rather than when the program starts.
//
// libcurl brings some two dozen libraries of its own (TLS, Kerberos, LDAP, SSH, IDN, ...), and
// loading and relocating them at exec was a good part of the agent's start-up time, while the
// update transport is the only user and starts its first transfer well after the first
// heartbeat. The functions are reached through this table, filled once from "libcurl.so.4".
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace korvan::update::transport {

struct CurlLib {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The library, loaded and set up (curl_global_init) by the first call, from any thread; later
// calls return the same table. Errors (the same every time): "libcurl could not be loaded: {}"
// with the loader's reason, "libcurl lacks {symbol}", "libcurl could not be initialised: {}".
Result<const CurlLib*> curl_lib();

}  // namespace korvan::update::transport
