#pragma once

// The package's own pieces, shared between its sources and its tests.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "updater/updater.h"

namespace tv::updater {

inline constexpr size_t kMaxLatestBytes = 4096;
inline constexpr size_t kMaxChecksumsBytes = 1 << 20;
inline constexpr std::chrono::seconds kResponseHeaderTimeout{30};
inline constexpr std::chrono::seconds kResponseIdleTimeout{30};
inline constexpr std::chrono::hours kStaleUpdateTempAge{1};
inline constexpr std::string_view kChecksumsFile = "checksums.txt";
inline constexpr std::string_view kBinaryName = "tessavine";
inline constexpr std::string_view kUserAgent = "tessavine-self-update";

// ErrStopReading, returned by a Fetcher sink, ends a download early without
// an error.
inline const base::Error ErrStopReading = base::Error::New("stop reading");

// Fetcher makes the updater's GET requests on libcurl.
class Fetcher {
 public:
  using Sink = std::function<base::Error(std::string_view chunk)>;
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // Get fetches url and hands the body to sink as it arrives. A status other
  // than 200 is "<url> returned <status line>"; a body that stalls for the
  // idle time-out is "no data received for 30s". Only https URLs are
  // fetched (plain http for a loopback host) and redirects only to https.
  base::Error Get(const base::Context& ctx, const std::string& url, const Sink& sink) const;

  std::chrono::nanoseconds header_timeout = kResponseHeaderTimeout;
  std::chrono::nanoseconds idle_timeout = kResponseIdleTimeout;
  // now is the watchdogs' clock; tests move it.
  SteadyNow now = [] { return std::chrono::steady_clock::now(); };
};

// CheckURL refuses a URL the updater must not fetch.
base::Error CheckURL(std::string_view url);

// Source is one release channel on the download server.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::string AssetURL(std::string_view latest, std::string_view name) const = 0;
  virtual std::string Label(const Config& build) const = 0;
  virtual base::Result<std::string> Latest(const base::Context& ctx) const = 0;
  virtual bool UpToDate(const Config& build, std::string_view latest) const = 0;
};

// DownloadSource serves both channels: "stable" keeps one folder per release,
// "rolling" only the newest build's files.
class DownloadSource final : public Source {
 public:
  DownloadSource(std::shared_ptr<const Fetcher> fetcher, std::string channel_url, bool stable)
      : fetcher_(std::move(fetcher)), channel_url_(std::move(channel_url)), stable_(stable) {}
  std::string AssetURL(std::string_view latest, std::string_view name) const override;
  std::string Label(const Config& build) const override;
  base::Result<std::string> Latest(const base::Context& ctx) const override;
  bool UpToDate(const Config& build, std::string_view latest) const override;
  const std::string& channel_url() const { return channel_url_; }

 private:
  std::shared_ptr<const Fetcher> fetcher_;
  std::string channel_url_;
  bool stable_;
};

// ChannelUpdater is the Updater of New.
class ChannelUpdater final : public Updater {
 public:
  base::Result<Status> Check(const base::Context& ctx) override;
  base::Error Install(const base::Context& ctx, const Status& status,
                      const std::string& target) override;
  base::Error Supported() override;

  std::shared_ptr<const Fetcher> fetcher;
  std::map<std::string, std::shared_ptr<const Source>> sources;
  std::string channel;  // trimmed
  std::string goos;
  std::string goarch;
  Config current;
  int64_t max_download_bytes = kMaxDownloadBytes;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };

 private:
  base::Error ConfirmLatest(const base::Context& ctx, const Source& source,
                            std::string_view latest) const;
  base::Result<std::string> ExpectedChecksum(const base::Context& ctx, const Source& source,
                                             std::string_view latest,
                                             std::string_view artifact) const;
  base::Error NotWritable(const std::string& target, std::string_view latest) const;
};

// NewChannelUpdater is New with the concrete type, for tests.
std::shared_ptr<ChannelUpdater> NewChannelUpdater(const Config& config);

// The build's platform, in the release archives' words.
std::string_view BuildGoos();
std::string_view BuildGoarch();

base::Result<std::string> ArtifactName(std::string_view goos, std::string_view goarch);
int CompareVersions(std::string_view current, std::string_view latest);
bool CommitsEqual(std::string_view current, std::string_view latest);
bool IsReleaseVersion(std::string_view text);

// Install's helpers.
std::string ReinstallCommand(std::string_view goos, std::string_view artifact,
                             std::string_view target);
std::string ShellArg(std::string_view path);
void RemoveStaleUpdates(const std::string& folder, std::chrono::system_clock::time_point now);
base::Error SyncDir(const std::string& folder);

// DownloadArchive fetches url into an unnamed temporary file while hashing it;
// returns the file (positioned at 0) and the SHA-256 digest in hex.
struct Download {
  int fd = -1;  // owned by the caller
  std::string digest;
};
base::Result<Download> DownloadArchive(const base::Context& ctx, const Fetcher& fetcher,
                                       const std::string& url, std::string_view artifact,
                                       int64_t max_bytes);
// ExtractBinary copies the one regular "tessavine" entry of the gzip tar
// archive in fd into dest_fd.
base::Error ExtractBinary(int fd, std::string_view artifact, int dest_fd, int64_t max_bytes);

}  // namespace tv::updater
