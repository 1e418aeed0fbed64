// The parts of libcurl the program uses, loaded at their first use.
#define CURL_DISABLE_TYPECHECK  // the typecheck macros would hide the names defined here
#include <curl/curl.h>

#include <cstdarg>

#include "base/dynlib.h"

namespace {

// Names libcurl by its shared-object name. constinit makes it ready before any forwarder runs.
constinit tv::base::Library lib{"libcurl.so.4"};
// Both strerror forwarders return this, so an error report has text even without the library.
constexpr const char* kNotLoaded = "the HTTP client library could not be loaded";

}  // namespace

// The fallbacks follow each curl family's failure codes. CURLE_FAILED_INIT is used for easy calls,
// CURLM_INTERNAL_ERROR for multi calls and CURLUE_OUT_OF_MEMORY for URL calls. nullptr comes from
// the constructors.
TV_LAZY_FORWARD(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
TV_LAZY_FORWARD_VOID(curl_free, (void* p), (p))
TV_LAZY_FORWARD(struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* s),
                (list, s), nullptr)
TV_LAZY_FORWARD_VOID(curl_slist_free_all, (struct curl_slist * list), (list))
TV_LAZY_FORWARD(const char*, curl_easy_strerror, (CURLcode code), (code), kNotLoaded)
TV_LAZY_FORWARD(CURL*, curl_easy_init, (void), (), nullptr)
TV_LAZY_FORWARD(CURLcode, curl_easy_perform, (CURL * h), (h), CURLE_FAILED_INIT)
TV_LAZY_FORWARD_VOID(curl_easy_cleanup, (CURL * h), (h))
TV_LAZY_FORWARD(CURLcode, curl_easy_pause, (CURL * h, int bitmask), (h, bitmask), CURLE_FAILED_INIT)
TV_LAZY_FORWARD(CURLU*, curl_url, (void), (), nullptr)
TV_LAZY_FORWARD_VOID(curl_url_cleanup, (CURLU * h), (h))
TV_LAZY_FORWARD(CURLUcode, curl_url_set,
                (CURLU * h, CURLUPart what, const char* part, unsigned int flags),
                (h, what, part, flags), CURLUE_OUT_OF_MEMORY)
TV_LAZY_FORWARD(CURLUcode, curl_url_get, (CURLU * h, CURLUPart what, char** part, unsigned int flags),
                (h, what, part, flags), CURLUE_OUT_OF_MEMORY)
TV_LAZY_FORWARD(CURLM*, curl_multi_init, (void), (), nullptr)
TV_LAZY_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* h), (m, h), CURLM_INTERNAL_ERROR)
TV_LAZY_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h),
                CURLM_INTERNAL_ERROR)
TV_LAZY_FORWARD(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running),
                CURLM_INTERNAL_ERROR)
TV_LAZY_FORWARD(CURLMcode, curl_multi_poll,
                (CURLM * m, struct curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret),
                (m, extra, n, timeout_ms, ret), CURLM_INTERNAL_ERROR)
TV_LAZY_FORWARD(CURLMcode, curl_multi_wakeup, (CURLM * m), (m), CURLM_INTERNAL_ERROR)
TV_LAZY_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * m), (m), CURLM_INTERNAL_ERROR)
TV_LAZY_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left), nullptr)
TV_LAZY_FORWARD(const char*, curl_multi_strerror, (CURLMcode code), (code), kNotLoaded)

// The variadic two hand on their one argument with the type the option names.
extern "C" TV_LAZY_HIDDEN CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  // The symbol is looked up once; a static local is initialised thread-safely on the first call.
  static const auto fn = tv::base::Function<decltype(&curl_easy_setopt)>(lib, "curl_easy_setopt");
  // Without the library the extra argument is never read.
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode code;
  // A curl option number is its type's base plus an index, so the range picks the type to read
  // from va_list. For example, CURLOPT_URL (10002) lies between OBJECTPOINT and FUNCTIONPOINT and
  // is read as void*. Reading any other type would be undefined behaviour.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = fn(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = fn(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = fn(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = fn(h, option, va_arg(ap, curl_off_t));
  } else {
    // Blob options and anything above take a pointer.
    code = fn(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return code;
}

extern "C" TV_LAZY_HIDDEN CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  static const auto fn = tv::base::Function<decltype(&curl_easy_getinfo)>(lib, "curl_easy_getinfo");
  if (fn == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // A single pointer to the caller's result variable is handed on unchanged, whatever type it
  // points to.
  void* out = va_arg(ap, void*);  // every kind of info is read through a pointer
  va_end(ap);
  return fn(h, info, out);
}
