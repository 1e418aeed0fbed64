// Apart from the rest of the package: the screen tail comes from the
// detector, which a bridge program that never summarises links without.
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "detect/detect.h"
#include "sbridge/sbridge.h"

namespace tv::sbridge {

std::string Exit::Summary() const {
  std::vector<std::string> lines = base::Split(detect::ScreenTail(screen, kExitLines), "\n");
  std::vector<std::string_view> trimmed;
  for (const std::string& line : lines) {
    if (std::string_view t = base::TrimSpace(line); !t.empty()) trimmed.push_back(t);
  }
  return base::Sprintf("status %d: %s", code, base::Join(trimmed, " / "));
}

}  // namespace tv::sbridge
