/*
 * Loads the library lazily: the first Symbol call runs Open once, and Open keeps the first name
 * that dlopen accepts; a failed load is never retried.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

namespace tv::base {

void Library::Open() {
  for (size_t i = 0; i < count_; ++i) {
    const char* name = names_[i];
    handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) return;
  }
}

void* Library::Symbol(const char* name) {
  std::call_once(once_, [this] { Open(); });
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace tv::base
