#pragma once

#include <cstddef>
#include <initializer_list>
#include <mutex>

namespace tv::base {

// Library is a shared library opened at its first use rather than when the
// program starts. The session bridge is this same program: what only the
// daemon and the command line use (the HTTP client, archives, digests) is
// never mapped or relocated in a bridge. Safe from any thread.
class Library {
 public:
  // names are the file names tried, in order (the first that opens wins).
  // Constant-initialised (declare it constinit), a Library works before
  // main and in any static initialiser.
  static constexpr size_t kMaxNames = 4;
  constexpr Library(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (count_ < kMaxNames) names_[count_++] = name;
    }
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Symbol is name's address in the library, loading it on the first call;
  // nullptr when neither the library nor the symbol can be found.
  void* Symbol(const char* name);

 private:
  void Open();

  const char* names_[kMaxNames] = {};
  size_t count_ = 0;
  std::once_flag once_;
  void* handle_ = nullptr;  // written once, under once_
};

// Function is the library's name as a pointer of type Fn (nullptr when missing).
template <typename Fn>
Fn Function(Library& lib, const char* name) {
  return reinterpret_cast<Fn>(lib.Symbol(name));
}

}  // namespace tv::base

// TV_LAZY_HIDDEN keeps a forwarding function out of the program's exported
// names: a library loaded at start that calls the real one (libssl calls
// libcrypto's digests from its initialiser, before main) must not reach it.
#define TV_LAZY_HIDDEN __attribute__((visibility("hidden")))

// TV_LAZY_FORWARD defines the C function name(params) of a Library `lib` in
// the including file: it calls the library's own name(args), or returns fail
// when the library or the function cannot be found. The header's declaration
// of name checks that params match.
#define TV_LAZY_FORWARD(ret, name, params, args, fail)                              \
  extern "C" TV_LAZY_HIDDEN ret name params {                                                      \
    static const auto fn = ::tv::base::Function<decltype(&(name))>(lib, #name);     \
    if (fn == nullptr) return fail;                                                 \
    return fn args;                                                                 \
  }

// TV_LAZY_FORWARD_VOID is TV_LAZY_FORWARD for a function that returns nothing.
#define TV_LAZY_FORWARD_VOID(name, params, args)                                    \
  extern "C" TV_LAZY_HIDDEN void name params {                                                     \
    static const auto fn = ::tv::base::Function<decltype(&(name))>(lib, #name);     \
    if (fn != nullptr) fn args;                                                     \
  }
