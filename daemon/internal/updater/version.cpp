/*
 * Parses and compares release version strings, matches build commit ids, shortens build labels and
 * names the release archive for a platform. CompareVersions trims whitespace and one leading "v",
 * requires the current version to pass IsReleaseVersion, then compares the dot-separated core and
 * any pre-release part with CompareIdentifiers. In that comparison numeric pieces compare by value
 * and sort below text pieces. BuildGoos and BuildGoarch report the compiler's target under the OS
 * and architecture names that ArtifactName checks.
 */
#include <cctype>
#include <string>
#include <vector>

#include "base/strings.h"
#include "updater/internal.h"

namespace tv::updater {
namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool AllHex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A number without leading zeros.
bool PlainNumber(std::string_view s) { return AllDigits(s) && (s.size() == 1 || s[0] != '0'); }

// Leading zeros are stripped so "007" equals "7". A longer digit string is then the larger number,
// and equal lengths compare character by character, so digit strings of any length compare without
// overflow.
int CompareNumbers(std::string_view a, std::string_view b) {
  while (!a.empty() && a[0] == '0') a.remove_prefix(1);
  while (!b.empty() && b[0] == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// When every shared piece ties, the shorter list is smaller, e.g. ["rc"] < ["rc","1"].
int CompareIdentifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = AllDigits(a[i]);
    bool bn = AllDigits(b[i]);
    int c;
    if (an && bn) {
      c = CompareNumbers(a[i], b[i]);
    } else if (an) {
      c = -1;
    } else if (bn) {
      c = 1;
    } else {
      int t = a[i].compare(b[i]);
      c = t < 0 ? -1 : t > 0 ? 1 : 0;
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string_view TrimV(std::string_view s) {
  s = base::Trim(s, kSpace);
  // Only one lowercase 'v' is removed, and only after whitespace is trimmed.
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  return s;
}

}  // namespace

bool IsReleaseVersion(std::string_view text) {
  // "1.2.3-rc.1" cuts into core "1.2.3" and pre "rc.1". The pre part must be alpha, beta or rc,
  // then a dot and a number with no leading zeros, so "1.2.3-rc" and "1.2.3-rc.01" fail.
  auto [core, pre, has_pre] = base::Cut(text, "-");
  std::vector<std::string> nums = base::Split(core, ".");
  if (nums.size() != 3) return false;
  for (const auto& n : nums)
    if (!PlainNumber(n)) return false;
  if (!has_pre) return true;
  auto [word, num, has_num] = base::Cut(pre, ".");
  return has_num && (word == "alpha" || word == "beta" || word == "rc") && PlainNumber(num);
}

int CompareVersions(std::string_view current, std::string_view latest) {
  current = TrimV(current);
  // A current version that does not parse counts as older than any latest. The latest version is
  // not validated here.
  if (!IsReleaseVersion(current)) return -1;
  latest = TrimV(latest);
  auto [ccore, cpre, chas] = base::Cut(current, "-");
  auto [lcore, lpre, lhas] = base::Cut(latest, "-");
  int c = CompareIdentifiers(base::Split(ccore, "."), base::Split(lcore, "."));
  if (c != 0) return c;
  // A plain release ranks above its pre-releases, so 1.2.3 > 1.2.3-rc.1.
  if (!chas && !lhas) return 0;
  if (!chas) return 1;
  if (!lhas) return -1;
  // "alpha" < "beta" < "rc" as text, and "rc.2" < "rc.10" because numbers compare by value.
  return CompareIdentifiers(base::Split(cpre, "."), base::Split(lpre, "."));
}

bool CommitsEqual(std::string_view current, std::string_view latest) {
  std::string cur =
      base::ToLowerASCII(base::TrimSuffix(base::Trim(current, kSpace), "-dirty"));
  std::string lat = base::ToLowerASCII(base::Trim(latest, kSpace));
  // An empty or "unknown" current never matches. The prefix test runs both ways, so a short hash
  // such as "abc1234" matches its longer form.
  if (cur.empty() || cur == "unknown") return false;
  return cur.starts_with(lat) || lat.starts_with(cur);
}

std::string ShortBuild(std::string_view build) {
  if (build.empty()) return "unknown";
  bool dirty = build.ends_with("-dirty");
  std::string_view rest = base::TrimSuffix(build, "-dirty");
  // Only a hex id longer than 7 characters is cut: "0123456789ab-dirty" becomes "0123456-dirty".
  // Anything else is returned unchanged.
  if (rest.size() <= 7 || !AllHex(rest)) return std::string(build);
  std::string out(rest.substr(0, 7));
  if (dirty) out += "-dirty";
  return out;
}

base::Result<std::string> ArtifactName(std::string_view goos, std::string_view goarch) {
  if ((goos == "linux" || goos == "darwin") && (goarch == "amd64" || goarch == "arm64"))
    return "tessavine-" + std::string(goos) + "-" + std::string(goarch) + ".tar.gz";
  // Every other OS and architecture pair yields an error wrapping ErrUnsupported.
  return base::Errorf("%w on %s/%s", ErrUnsupported, goos, goarch);
}

std::string_view BuildGoos() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view BuildGoarch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace tv::updater
