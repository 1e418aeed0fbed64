/*
 * Finds the latest build of a release channel and judges it against the running build.
 * DownloadSource maps one channel folder on the server to URLs: the stable layout nests assets
 * under a version folder and compares versions, the rolling layout keeps them at the channel root
 * and compares commits. NewChannelUpdater wires one shared Fetcher into both sources, and Check
 * asks the configured channel's source for its latest build. ConfirmLatest and ExpectedChecksum
 * serve Install: the first reads latest again to catch a moved build, the second picks the
 * artifact's SHA-256 line out of checksums.txt as it streams in.
 */
#include <string>

#include "base/strings.h"
#include "updater/internal.h"

namespace tv::updater {
namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

// Only lowercase hex of 40 or 64 characters passes; Latest lowercases first, so uppercase text
// from the server still qualifies.
bool IsHexCommit(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string DownloadSource::AssetURL(std::string_view latest, std::string_view name) const {
  // Example: channel URL B/releases, latest 1.5.0 and name a.tar.gz give
  // B/releases/1.5.0/a.tar.gz; the rolling layout ignores latest and gives B/rolling/a.tar.gz.
  if (stable_) return channel_url_ + "/" + std::string(latest) + "/" + std::string(name);
  return channel_url_ + "/" + std::string(name);
}

std::string DownloadSource::Label(const Config& build) const {
  if (stable_) return std::string(base::Trim(build.version, kSpace));
  // Rolling builds are labelled by their shortened commit, stable ones by their trimmed version.
  return ShortBuild(base::Trim(build.commit, kSpace));
}

bool DownloadSource::UpToDate(const Config& build, std::string_view latest) const {
  // A running version equal to or newer than latest counts as up to date, so a server naming an
  // older version offers nothing.
  if (stable_) return CompareVersions(build.version, latest) >= 0;
  return CommitsEqual(build.commit, latest);
}

base::Result<std::string> DownloadSource::Latest(const base::Context& ctx) const {
  std::string url = channel_url_ + "/latest";
  std::string body;
  base::Error err = fetcher_->Get(ctx, url, [&body](std::string_view chunk) -> base::Error {
    // Example: with 4000 bytes held and a 200-byte chunk, room is 96, the body reaches 4096 and
    // ErrStopReading ends the download without an error. The body never passes the cap, so room
    // cannot underflow.
    size_t room = kMaxLatestBytes - body.size();
    body.append(chunk.substr(0, room));
    if (body.size() >= kMaxLatestBytes) return ErrStopReading;
    return {};
  });
  if (err) return base::Errorf("resolve latest %s build: %w", stable_ ? "stable" : "rolling", err);
  // Surrounding whitespace such as the trailing newline is dropped before validation.
  std::string text(base::Trim(body, kSpace));
  if (stable_) {
    if (!IsReleaseVersion(text)) return base::Errorf("%s did not name a release version", url);
    return text;
  }
  text = base::ToLowerASCII(text);
  if (!IsHexCommit(text)) return base::Errorf("%s did not name a commit", url);
  return text;
}

std::shared_ptr<ChannelUpdater> NewChannelUpdater(const Config& config) {
  auto up = std::make_shared<ChannelUpdater>();
  auto fetcher = std::make_shared<Fetcher>();
  // TV_UPDATE_BASE_URL is the built-in default, used only when the config leaves base_url empty.
  std::string base_url = config.base_url.empty() ? TV_UPDATE_BASE_URL : config.base_url;
  // One trailing slash is dropped, so joining "/releases" gives B/releases rather than
  // B//releases.
  if (base_url.ends_with("/")) base_url.pop_back();
  up->fetcher = fetcher;
  up->sources["stable"] = std::make_shared<DownloadSource>(fetcher, base_url + "/releases", true);
  up->sources["rolling"] = std::make_shared<DownloadSource>(fetcher, base_url + "/rolling", false);
  // A channel of only whitespace trims to empty, which Supported treats as a package, app or
  // source build.
  up->channel = std::string(base::Trim(config.channel, kSpace));
  up->goos = std::string(BuildGoos());
  up->goarch = std::string(BuildGoarch());
  up->current = config;
  return up;
}

std::shared_ptr<Updater> New(const Config& config) { return NewChannelUpdater(config); }

base::Error ChannelUpdater::Supported() {
  // The platform is judged first, so an unsupported platform is reported even when the channel is
  // also empty or unknown.
  base::Result<std::string> artifact = ArtifactName(goos, goarch);
  if (!artifact.ok()) return artifact.error();
  if (channel.empty())
    return base::Errorf(
        "%w: only the standalone release archives replace themselves, but this is a package, app "
        "or source build (version %q); update it the way it was installed",
        ErrUnsupported, current.version);
  if (!sources.contains(channel))
    return base::Errorf("%w: unknown release channel %q", ErrUnsupported, channel);
  return {};
}

base::Result<Status> ChannelUpdater::Check(const base::Context& ctx) {
  // An unsupported build answers without contacting the server: current and latest are both its
  // version, with no channel and no update.
  if (Supported()) {
    Status st;
    st.current = current.version;
    st.latest = current.version;
    return st;
  }
  // at() finds the key here because Supported has just confirmed the channel is present.
  const Source& source = *sources.at(channel);
  base::Result<std::string> latest = source.Latest(ctx);
  if (!latest.ok()) return latest.error();
  Status st;
  st.channel = channel;
  st.current = source.Label(current);
  // latest holds the short form for display, while build keeps the full identifier that Install
  // and ConfirmLatest compare.
  st.latest = ShortBuild(*latest);
  st.update_available = !source.UpToDate(current, *latest);
  st.build = *latest;
  return st;
}

base::Error ChannelUpdater::ConfirmLatest(const base::Context& ctx, const Source& source,
                                          std::string_view latest) const {
  base::Result<std::string> now_latest = source.Latest(ctx);
  if (!now_latest.ok()) return now_latest.error();
  // The comparison is exact: a rolling build read as forty 'a's and then as 'b' plus zeros is
  // reported as moved from aaaaaaa to b000000.
  if (*now_latest == latest) return {};
  return base::Errorf("%s release moved from %s to %s; run the update again", channel,
                      ShortBuild(latest), ShortBuild(*now_latest));
}

base::Result<std::string> ChannelUpdater::ExpectedChecksum(const base::Context& ctx,
                                                           const Source& source,
                                                           std::string_view latest,
                                                           std::string_view artifact) const {
  // Lines are judged as they arrive; the first matching one decides.
  std::string line;
  size_t total = 0;
  std::string found;
  base::Error bad;
  // judge returns true once a line names the artifact, valid digest or not, and records the
  // outcome in found or bad; a line without exactly two fields, or naming another file, returns
  // false and reading goes on.
  auto judge = [&](std::string_view text) -> bool {
    std::vector<std::string> fields = base::Fields(text);
    if (fields.size() != 2) return false;
    std::string_view name = fields[1];
    // In sha256sum output a leading '*' marks binary mode and is not part of the file name.
    if (name.starts_with("*")) name.remove_prefix(1);
    if (name != artifact) return false;
    std::string digest = base::ToLowerASCII(fields[0]);
    // The digest must be 64 hex characters after lowercasing; a line with 63 digits yields
    // "invalid checksum for <artifact>".
    bool hex = digest.size() == 64;
    for (char c : digest) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex) {
      bad = base::Errorf("invalid checksum for %s", artifact);
    } else {
      found = digest;
    }
    return true;
  };
  constexpr size_t kMaxLine = 64 << 10;
  base::Error read_err;
  bool decided = false;
  std::string url = source.AssetURL(latest, kChecksumsFile);
  base::Error err = fetcher->Get(ctx, url, [&](std::string_view chunk) -> base::Error {
    // The chunk is cut so total never passes kMaxChecksumsBytes; the chunk that reaches the cap is
    // still judged and then ends the download.
    chunk = chunk.substr(0, kMaxChecksumsBytes - total);
    total += chunk.size();
    for (char c : chunk) {
      if (c != '\n') {
        // A line over kMaxLine (64 KiB) without a newline stops the download with an error instead
        // of growing without bound.
        if (line.size() >= kMaxLine) {
          read_err = base::Error::New("bufio.Scanner: token too long");
          return read_err;
        }
        line.push_back(c);
        continue;
      }
      // A CR before the LF is removed, so files with CRLF line ends match too.
      if (judge(base::TrimSuffix(line, "\r"))) {
        decided = true;
        return ErrStopReading;
      }
      line.clear();
    }
    if (total >= kMaxChecksumsBytes) return ErrStopReading;
    return {};
  });
  // A failure after some bytes arrived is reported as a read error, one before any byte arrived as
  // a download error.
  if (read_err || (err && total > 0)) return base::Errorf("read %s: %w", kChecksumsFile, err);
  if (err) return base::Errorf("download %s: %w", kChecksumsFile, err);
  // A last line without a trailing newline is judged only after the download has ended.
  if (!decided && !line.empty()) decided = judge(base::TrimSuffix(line, "\r"));
  // A malformed digest on the artifact's own line fails the lookup even though the line was found.
  if (bad) return bad;
  if (!decided) return base::Errorf("%s has no checksum for %s", kChecksumsFile, artifact);
  return found;
}

}  // namespace tv::updater
