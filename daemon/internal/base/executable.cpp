#include "base/executable.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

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

std::vector<std::string> ProgramArguments() {
  std::vector<std::string> args;
  Result<std::string> raw = ReadFile("/proc/self/cmdline");
  if (!raw.ok()) return args;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));  // each argument ends with a NUL
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

}  // namespace tv::base
