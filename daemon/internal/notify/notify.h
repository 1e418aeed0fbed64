#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/task.h"
#include "settings/settings.h"
#include "store/store.h"

// Package notify turns changes of session state into notifications (the
// Monitor), fans them out to in-app subscribers (the Hub) and to the
// desktop (DesktopNotifier), and sends test notifications (the Tester).
namespace tv::notify {

// Notification is one notification; its JSON is the data of the
// "notification" frame of the event stream.
struct Notification {
  std::string id;
  std::string kind;  // "waiting", "finished" or "test"
  std::string title;
  std::string body;
  std::string sound;  // the sound setting, or "none"; left out of the JSON when empty
  std::string project_id;
  std::string project_name;
  std::string workstream_id;
  std::string session_id;
  std::string session_title;
  std::string agent;
  bool operator==(const Notification&) const = default;
};

base::Json ToJson(const Notification& n);

// Delivery is one channel. Deliver must return quickly: the monitor calls it
// on its own task.
class Delivery {
 public:
  virtual ~Delivery() = default;
  virtual void Deliver(const base::Context& ctx, const Notification& n) = 0;
};

// EventRule is the rule for one kind of notification.
struct EventRule {
  bool notify = true;
  bool sound = true;
};

// Config is the notification configuration as the monitor and tester see it.
struct Config {
  std::string style;  // "none", "in-app", "native" or "both"; empty is "none"
  std::string sound;
  std::map<std::string, EventRule> events;  // a missing kind notifies, with sound
  base::Duration quiet{0};                  // zero or less: no flap suppression

  EventRule Rule(std::string_view kind) const;
  bool Audible(std::string_view kind) const;
  // SoundFor is sound when the kind is audible, else "none".
  std::string SoundFor(std::string_view kind) const;
};

using ConfigFunc = std::function<Config()>;

// ConfigFrom reads the settings' notifications section.
Config ConfigFrom(const settings::NotificationsSettings& n);

// ChannelsFor lists the channel names of a style, in delivery order.
std::vector<std::string> ChannelsFor(std::string_view style);

// The kinds a monitor raises, in this order.
inline const std::vector<std::string> kNotableKinds = {"waiting", "finished"};

// StateSource is what the monitor follows; the project store is one.
class StateSource {
 public:
  virtual ~StateSource() = default;
  virtual store::Event Snapshot() = 0;
  virtual store::Subscription Subscribe() = 0;
};

// StoreSource follows a project store.
std::shared_ptr<StateSource> StoreSource(std::shared_ptr<store::Store> s);

struct SessionInfo;

// Monitor raises "waiting" when a session starts waiting for input and
// "finished" when a running or waiting session becomes idle; its first view
// of the store, and every view after a dropped subscription, is a silent
// baseline.
class Monitor {
 public:
  using NowFunc = std::function<base::Clock::time_point()>;

  // A null config is {style "native", sound "default", no rules, no quiet
  // period}; a null channel is skipped.
  Monitor(std::shared_ptr<StateSource> source, std::shared_ptr<Delivery> in_app,
          std::shared_ptr<Delivery> native, ConfigFunc config);

  // Run follows the source until ctx ends.
  void Run(const base::Context& ctx);
  // SetClock replaces the clock (tests); call before Run.
  void SetClock(NowFunc now) { now_ = std::move(now); }

  // Run's two steps, on its task only (tests drive them directly): Baseline
  // takes a snapshot silently, Observe raises what changed since the last one.
  void Baseline(const std::string& data);
  void Observe(const base::Context& ctx, const std::string& data);

  // Track is what the monitor remembers of one session between snapshots.
  struct Track {
    std::string live;  // "idle", "running", "waiting", or empty
    std::map<std::string, base::Clock::time_point> left_at;  // when it last left each
  };

 private:
  bool RunOnce(const base::Context& ctx);
  void Dispatch(const base::Context& ctx, const SessionInfo& s, const std::string& kind,
                std::optional<base::Clock::time_point> left_at);

  std::map<std::string, Track> tracks_;  // touched by the Run task only
  std::shared_ptr<StateSource> source_;
  std::shared_ptr<Delivery> in_app_;
  std::shared_ptr<Delivery> native_;
  ConfigFunc config_;
  std::atomic<uint64_t> seq_{0};
  NowFunc now_;
};

// Hub fans notifications out to in-app subscribers. A subscriber whose
// queue is full misses the notification and stays subscribed.
class Hub : public Delivery {
 public:
  static constexpr size_t kBuffer = 16;
  using Queue = base::Queue<Notification>;
  struct Subscription {
    std::shared_ptr<Queue> notifications;
    std::function<void()> cancel;  // idempotent; removes and closes the queue
  };

  Subscription Subscribe();
  void Publish(const Notification& n);
  void Deliver(const base::Context& ctx, const Notification& n) override;
  size_t subscribers() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::shared_ptr<Queue>> subs;  // guarded by mu
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::shared_ptr<Hub> NewHub();

// kMaxDesktopInFlight bounds the desktop notification programs running at once.
inline constexpr int kMaxDesktopInFlight = 8;
inline const base::Error ErrTooManyInFlight =
    base::Error::New("too many desktop notifications in flight");

// DesktopArgv is the program and arguments that show n on the system os
// (base::kHostOS's spelling: "darwin", "linux"): osascript on macOS, notify-send
// elsewhere. Refuses a NUL byte, which no argument can carry.
base::Result<std::vector<std::string>> DesktopArgv(std::string_view os, const Notification& n);
// DarwinSound maps a sound setting to a macOS sound name ("" for silence).
std::string DarwinSound(std::string_view setting);
// FreedesktopSound maps a sound setting to a sound-theme name ("" for silence).
std::string FreedesktopSound(std::string_view setting);
// AppleString quotes text for AppleScript.
std::string AppleString(std::string_view text);

// DesktopNotifier shows each notification with the host's notification
// program, each run on a task of its own, bounded by the context given to
// Deliver. Failures are logged, never returned: the first of each cause
// (too many in flight, text no argument can carry, the program missing, no
// desktop session, the program failing or not starting, an interruption) at
// warn ("native notification failed"), the ones after it at debug with a
// count, and the next notification shown says how many failed since
// ("native notifications shown again"). A desktop-less machine logs one line,
// not one per event.
class DesktopNotifier : public Delivery {
 public:
  explicit DesktopNotifier(std::string os = "");  // "" is this host's
  ~DesktopNotifier() override;                    // ends and waits for the tasks
  void Deliver(const base::Context& ctx, const Notification& n) override;

 private:
  void Failed(std::string_view cause, const base::Error& err, const std::string& kind,
              std::string_view output = "");
  void Shown();

  std::string os_;
  std::atomic<int> in_flight_{0};
  std::mutex fail_mu_;
  std::set<std::string, std::less<>> warned_;  // causes logged since the last success; fail_mu_
  uint64_t failures_ = 0;                      // since the last success; fail_mu_
  base::TaskGroup tasks_;
};

// TestResult is the answer of a test notification.
struct TestResult {
  std::string style;
  std::vector<std::string> channels;  // delivered to, in order
};
base::Json ToJson(const TestResult& r);

// Tester sends one test notification on the channels of a style.
class Tester {
 public:
  // A null config is {style "", sound "default", no rules, no quiet period}.
  Tester(std::shared_ptr<Delivery> in_app, std::shared_ptr<Delivery> native, ConfigFunc config);
  // Send uses the configured style when style is empty; it never fails.
  TestResult Send(const base::Context& ctx, std::string_view style);

 private:
  std::shared_ptr<Delivery> in_app_;
  std::shared_ptr<Delivery> native_;
  ConfigFunc config_;
  std::atomic<uint64_t> seq_{0};
};

}  // namespace tv::notify
