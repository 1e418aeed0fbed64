#include "base/executable.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/error.h"

namespace tv::base {

Result<std::string> Executable() {
  constexpr const char* kSelf = "/proc/self/exe";
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(kSelf, buf.data(), buf.size());
    if (n < 0) return PathError("readlink", kSelf, ErrnoError(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);  // the link may have been cut short
  }
  // A rebuilt or updated program leaves the old file unlinked; its path is
  // still the one to run.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted))
    buf.resize(buf.size() - kDeleted.size());
  return buf;
}

}  // namespace tv::base
