#include "update/curl_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace korvan::update::transport {

namespace {

// The library stays loaded for the life of the process: transfers may run at any time.
Result<CurlLib> load() {
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return failf("libcurl could not be loaded: {}", why != nullptr ? why : "unknown reason");
  }
  CurlLib lib{};
  Status missing;
  auto bind = [&](auto& slot, const char* name) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr && missing) missing = failf("libcurl lacks {}", name);
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  bind(lib.easy_init, "curl_easy_init");
  bind(lib.easy_setopt, "curl_easy_setopt");
  bind(lib.easy_perform, "curl_easy_perform");
  bind(lib.easy_getinfo, "curl_easy_getinfo");
  bind(lib.easy_cleanup, "curl_easy_cleanup");
  bind(lib.easy_strerror, "curl_easy_strerror");
  bind(lib.slist_append, "curl_slist_append");
  bind(lib.slist_free_all, "curl_slist_free_all");
  CURLcode (*global_init)(long) = nullptr;
  bind(global_init, "curl_global_init");
  if (!missing) return fail(std::move(missing.error()));
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return failf("libcurl could not be initialised: {}", lib.easy_strerror(rc));
  }
  return lib;
}

}  // namespace

Result<const CurlLib*> curl_lib() {
  static std::once_flag once;
  static std::optional<Result<CurlLib>> loaded;
  std::call_once(once, [] { loaded.emplace(load()); });
  if (!*loaded) return fail(Error(loaded->error()));
  return &**loaded;
}

}  // namespace korvan::update::transport
