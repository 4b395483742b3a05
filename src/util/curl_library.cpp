// libcurl, loaded at its first use instead of at start-up.
//
// libcurl brings in most of the program's shared libraries (TLS, HTTP/2,
// IDN, LDAP, Kerberos, …), and loading them dominated the start-up of every
// process, including the hooks that run before each of the assistant's
// shell commands and never touch the network. The program is therefore not
// linked against libcurl: this file defines the libcurl functions it calls,
// each forwarding to the library opened on the first call (the same library
// and search path the dynamic linker would have used). When the library
// cannot be opened, each function fails the way libcurl reports failure
// (an error code, a null handle), which every caller already handles.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

void* curl_symbol(const char* name) {
  static void* const library = ::dlopen(KORVEL_LIBCURL_NAME, RTLD_NOW | RTLD_LOCAL);
  return library ? ::dlsym(library, name) : nullptr;
}

// The library's own function `name`, looked up once.
#define KORVEL_CURL_FUNCTION(name) \
  static const auto real = reinterpret_cast<decltype(&::name)>(curl_symbol(#name));

// The handle parameter of curl_url_get became const in later libcurl
// versions; take whichever the headers declare.
template <typename F>
struct FirstParameter;
template <typename R, typename A, typename... Rest>
struct FirstParameter<R(A, Rest...)> {
  using type = A;
};
using UrlGetHandle = FirstParameter<decltype(::curl_url_get)>::type;

}  // namespace

// One forwarding definition per function: `fallback` is returned when the
// library is not there. A return type and a parameter list take no parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KORVEL_CURL_FORWARD(result, name, fallback, params, args) \
  result(name) params {                                           \
    KORVEL_CURL_FUNCTION(name)                                    \
    return real ? real args : fallback;                           \
  }
#define KORVEL_CURL_FORWARD_VOID(name, params, args) \
  void(name) params {                                \
    KORVEL_CURL_FUNCTION(name)                       \
    if (real) real args;                             \
  }
// NOLINTEND(bugprone-macro-parentheses)

KORVEL_CURL_FORWARD(CURLcode, curl_global_init, CURLE_FAILED_INIT, (long flags), (flags))
KORVEL_CURL_FORWARD(CURL*, curl_easy_init, nullptr, (void), ())
KORVEL_CURL_FORWARD(CURLcode, curl_easy_perform, CURLE_FAILED_INIT, (CURL * h), (h))
KORVEL_CURL_FORWARD_VOID(curl_easy_cleanup, (CURL * h), (h))
KORVEL_CURL_FORWARD(CURLcode, curl_easy_pause, CURLE_FAILED_INIT, (CURL * h, int bitmask), (h, bitmask))
KORVEL_CURL_FORWARD(const char*, curl_easy_strerror, "libcurl could not be loaded", (CURLcode code), (code))
KORVEL_CURL_FORWARD(char*, curl_easy_escape, nullptr, (CURL * h, const char* s, int n), (h, s, n))
KORVEL_CURL_FORWARD(char*, curl_easy_unescape, nullptr, (CURL * h, const char* s, int n, int* out_n),
                    (h, s, n, out_n))
KORVEL_CURL_FORWARD_VOID(curl_free, (void* p), (p))
KORVEL_CURL_FORWARD(curl_slist*, curl_slist_append, nullptr, (curl_slist * list, const char* s), (list, s))
KORVEL_CURL_FORWARD_VOID(curl_slist_free_all, (curl_slist * list), (list))

KORVEL_CURL_FORWARD(CURLM*, curl_multi_init, nullptr, (void), ())
KORVEL_CURL_FORWARD(CURLMcode, curl_multi_add_handle, CURLM_INTERNAL_ERROR, (CURLM * m, CURL* h), (m, h))
KORVEL_CURL_FORWARD(CURLMcode, curl_multi_remove_handle, CURLM_INTERNAL_ERROR, (CURLM * m, CURL* h), (m, h))
KORVEL_CURL_FORWARD(CURLMcode, curl_multi_perform, CURLM_INTERNAL_ERROR, (CURLM * m, int* running),
                    (m, running))
KORVEL_CURL_FORWARD(CURLMcode, curl_multi_poll, CURLM_INTERNAL_ERROR,
                    (CURLM * m, curl_waitfd extra[], unsigned n, int timeout_ms, int* ret),
                    (m, extra, n, timeout_ms, ret))
KORVEL_CURL_FORWARD(CURLMsg*, curl_multi_info_read, nullptr, (CURLM * m, int* left), (m, left))
KORVEL_CURL_FORWARD(CURLMcode, curl_multi_cleanup, CURLM_INTERNAL_ERROR, (CURLM * m), (m))

KORVEL_CURL_FORWARD(CURLSH*, curl_share_init, nullptr, (void), ())
KORVEL_CURL_FORWARD(CURLSHcode, curl_share_cleanup, CURLSHE_NOT_BUILT_IN, (CURLSH * s), (s))
KORVEL_CURL_FORWARD(const char*, curl_share_strerror, "libcurl could not be loaded", (CURLSHcode code),
                    (code))

KORVEL_CURL_FORWARD(CURLU*, curl_url, nullptr, (void), ())
KORVEL_CURL_FORWARD_VOID(curl_url_cleanup, (CURLU * u), (u))
KORVEL_CURL_FORWARD(CURLUcode, curl_url_get, CURLUE_OUT_OF_MEMORY,
                    (UrlGetHandle u, CURLUPart part, char** out, unsigned flags), (u, part, out, flags))
KORVEL_CURL_FORWARD(CURLUcode, curl_url_set, CURLUE_OUT_OF_MEMORY,
                    (CURLU * u, CURLUPart part, const char* text, unsigned flags), (u, part, text, flags))

// The option-setting calls take one value whose type the option's number
// range tells, exactly as libcurl reads it back.
CURLcode(curl_easy_setopt)(CURL* h, CURLoption option, ...) {
  KORVEL_CURL_FUNCTION(curl_easy_setopt)
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // The ranges are tested in order. NOLINTBEGIN(bugprone-branch-clone)
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = real(h, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    rc = real(h, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    rc = real(h, option, va_arg(ap, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    rc = real(h, option, va_arg(ap, curl_off_t));
  else
    rc = real(h, option, va_arg(ap, void*));
  // NOLINTEND(bugprone-branch-clone)
  va_end(ap);
  return rc;
}

CURLcode(curl_easy_getinfo)(CURL* h, CURLINFO info, ...) {
  KORVEL_CURL_FUNCTION(curl_easy_getinfo)
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = real(h, info, va_arg(ap, void*));  // always a pointer to the result
  va_end(ap);
  return rc;
}

CURLSHcode(curl_share_setopt)(CURLSH* s, CURLSHoption option, ...) {
  KORVEL_CURL_FUNCTION(curl_share_setopt)
  if (!real) return CURLSHE_NOT_BUILT_IN;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  // One argument type a group of options. NOLINTBEGIN(bugprone-branch-clone)
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
    rc = real(s, option, va_arg(ap, int));
  else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC)
    rc = real(s, option, va_arg(ap, void (*)()));
  else
    rc = real(s, option, va_arg(ap, void*));
  // NOLINTEND(bugprone-branch-clone)
  va_end(ap);
  return rc;
}
