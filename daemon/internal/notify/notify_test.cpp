/*
 * Unit tests for the notify package. Rig drives a Monitor directly through Baseline and Observe,
 * with a clock the test moves and two Recorder channels sharing one order log, while FakeSource
 * lets a test run Monitor::Run and close its subscription queues. Hub and Tester are exercised on
 * their own, and DesktopArgv through its argument lists and sound tables. DesktopNotifier runs
 * against a stub notify-send script put on PATH, and CaptureLog turns log records into text lines
 * whose warn, debug and info counts are checked.
 */
#include "notify/notify.h"

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/jsonutil.h"
#include "base/scoped_env.h"
#include "base/testing.h"
#include "logging/logging.h"

namespace tv::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Recorder is a channel that keeps what it was given; order is shared
// between recorders so that delivery order across channels shows.
class Recorder final : public Delivery {
 public:
  Recorder(std::string name, std::shared_ptr<std::vector<std::string>> order)
      : name_(std::move(name)), order_(std::move(order)) {}
  // Appends under the lock and wakes WaitFor; order_ is optional, so a recorder built with null
  // keeps only got.
  void Deliver(const base::Context&, const Notification& n) override {
    std::lock_guard lock(mu_);
    got.push_back(n);
    if (order_) order_->push_back(name_ + ":" + n.id);
    cv_.notify_all();
  }
  // Gives up after 20 seconds and returns false, so a missing delivery fails the test instead of
  // hanging it.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() >= n; });
  }
  std::vector<Notification> Got() {
    std::lock_guard lock(mu_);
    return got;
  }
  // Public for direct reads, but Got() copies it under the lock, which matters when Deliver runs
  // on another task.
  std::vector<Notification> got;

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> order_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Builds a notification with only the fields the hub and desktop tests need; the rest stay empty.
Notification Note(std::string id, std::string kind = "", std::string title = "",
                  std::string body = "", std::string sound = "") {
  Notification n;
  n.id = std::move(id);
  n.kind = std::move(kind);
  n.title = std::move(title);
  n.body = std::move(body);
  n.sound = std::move(sound);
  return n;
}

struct Sess {
  std::string id, title, agent, state;
};

// Doc is a project tree with one project ("p1", "release-tools") and one
// workstream ("w1", "docs") holding the sessions.
std::string Doc(const std::vector<Sess>& sessions, std::string project_name = "release-tools",
                std::string workstream_name = "docs") {
  base::Json list = base::Json::array();
  for (const Sess& s : sessions)
    list.push_back({{"id", s.id}, {"title", s.title}, {"agent", s.agent}, {"state", s.state}});
  base::Json doc = {
      {"projects",
       {{{"id", "p1"},
         {"name", project_name},
         {"workstreams", {{{"id", "w1"}, {"name", workstream_name}, {"sessions", list}}}}}}}};
  return doc.dump();
}

// A single session s1 with a title and no agent, in the given state.
std::string One(const std::string& state) { return Doc({{"s1", "Fix docs lint", "", state}}); }

// A monitor with a clock the test moves, and both channels recorded.
struct Rig {
  // The config lambda counts every read so a test can check how often Dispatch consults it; the
  // source is null because Run is never called on this monitor.
  explicit Rig(Config cfg) : config(std::move(cfg)) {
    order = std::make_shared<std::vector<std::string>>();
    in_app = std::make_shared<Recorder>("in-app", order);
    native = std::make_shared<Recorder>("native", order);
    monitor = std::make_unique<Monitor>(nullptr, in_app, native, [this] {
      ++config_calls;
      return config;
    });
    // The monitor reads time from the rig, so only Walk and the tests move it.
    monitor->SetClock([this] { return now; });
  }
  // Walk takes the first state as the baseline and each further one
  // `step` later.
  void Walk(const std::vector<std::string>& states, base::Duration step = std::chrono::minutes(1)) {
    // Each call takes a new baseline, so a second Walk on one rig starts the session fresh while
    // the monitor's id counter carries on.
    monitor->Baseline(One(states.front()));
    for (size_t i = 1; i < states.size(); ++i) {
      now += step;
      monitor->Observe(base::Background(), One(states[i]));
    }
  }
  // Reads the in-app channel only; tests that need native look at it directly.
  std::vector<std::string> Kinds() {
    std::vector<std::string> kinds;
    for (const Notification& n : in_app->Got()) kinds.push_back(n.kind);
    return kinds;
  }

  Config config;
  int config_calls = 0;
  base::Clock::time_point now{std::chrono::hours(1)};
  std::shared_ptr<std::vector<std::string>> order;
  std::shared_ptr<Recorder> in_app, native;
  std::unique_ptr<Monitor> monitor;
};

// In-app only, default sound, no rules, and the given quiet period.
Config InApp(base::Duration quiet = base::Duration(0)) {
  return Config{"in-app", "default", {}, quiet};
}

// Each row walks one session through states a minute apart. For waiting, running, waiting: the
// baseline is silent, waiting→running raises nothing, and running→waiting raises one "waiting". A
// non-live start such as starting or error leaves the track empty, so the next change is silent.
TEST(MonitorTest, TransitionTable) {
  struct Case {
    std::vector<std::string> states;
    std::vector<std::string> kinds;
  } cases[] = {
      {{"waiting", "running", "waiting"}, {"waiting"}},  // the baseline itself is silent
      {{"running", "waiting"}, {"waiting"}},
      {{"waiting", "idle"}, {"finished"}},
      {{"running", "idle"}, {"finished"}},
      {{"idle", "waiting"}, {"waiting"}},
      {{"idle", "running"}, {}},
      {{"waiting", "running"}, {}},
      {{"running", "unknown", "idle"}, {"finished"}},  // unknown is invisible
      {{"running", "stopped", "idle"}, {}},            // the stop cleared the live state
      {{"starting", "running", "waiting"}, {"waiting"}},
      {{"starting", "waiting"}, {}},
      {{"idle", "idle", "idle"}, {}},
      {{"error", "idle"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.states));
    // A fresh rig per row keeps tracks and ids from leaking between cases.
    Rig rig(InApp());
    rig.Walk(c.states);
    EXPECT_EQ(rig.Kinds(), c.kinds);
  }
}

// A session first seen in Observe is taken silently even when already waiting. One that disappears
// and comes back is treated as new, so only its later change from idle to waiting notifies.
TEST(MonitorTest, NewAndReturningSessionsStartSilently) {
  Rig rig(InApp());
  rig.monitor->Baseline(Doc({}));
  rig.monitor->Observe(base::Background(), One("waiting"));  // first seen already waiting
  rig.monitor->Observe(base::Background(), Doc({}));          // gone: loses its track
  rig.monitor->Observe(base::Background(), One("idle"));
  EXPECT_THAT(rig.Kinds(), IsEmpty());
  rig.monitor->Observe(base::Background(), One("waiting"));
  EXPECT_THAT(rig.Kinds(), ElementsAre("waiting"));
}

// The walk raises waiting once, and running a minute later stamps when waiting was left. The
// return after back_after is then compared with quiet by a strict less-than: 3s against 8s is
// dropped, 8s and 9s are kept, and a zero quiet never suppresses.
TEST(MonitorTest, QuietPeriodSuppressesQuickReturns) {
  struct Case {
    base::Duration quiet;
    base::Duration back_after;
    bool notified;
  } cases[] = {
      {std::chrono::seconds(8), std::chrono::seconds(3), false},
      {std::chrono::seconds(8), std::chrono::seconds(8), true},  // exactly the period
      {std::chrono::seconds(8), std::chrono::seconds(9), true},
      {base::Duration(0), std::chrono::milliseconds(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.back_after.count());
    Rig rig(InApp(c.quiet));
    rig.Walk({"running", "waiting"});
    rig.now += std::chrono::minutes(1);
    rig.monitor->Observe(base::Background(), One("running"));  // leaves "waiting" now
    rig.now += c.back_after;
    rig.monitor->Observe(base::Background(), One("waiting"));
    EXPECT_EQ(rig.Kinds().size(), c.notified ? 2u : 1u);
  }
}

TEST(MonitorTest, StyleRulesAndIds) {
  {
    SCOPED_TRACE("style none and empty build nothing and use no id");
    // Style none and then empty each reach Dispatch once, which reads the config and returns
    // before taking an id, so the later in-app walk still gets ntf-1.
    Rig rig(Config{"none", "default", {}, base::Duration(0)});
    rig.Walk({"running", "waiting"});
    rig.config.style = "";
    rig.Walk({"running", "waiting"});
    EXPECT_EQ(rig.config_calls, 2);  // read on every decision
    rig.config.style = "in-app";
    rig.Walk({"running", "waiting"});
    ASSERT_EQ(rig.in_app->Got().size(), 1u);
    EXPECT_EQ(rig.in_app->Got()[0].id, "ntf-1");
    EXPECT_THAT(rig.native->Got(), IsEmpty());
  }
  {
    SCOPED_TRACE("both: in-app first, then native, the same notification");
    // Both deliver in-app then native, as ChannelsFor orders them, with one id per notification:
    // ntf-1 for waiting and ntf-2 for finished.
    Rig rig(Config{"both", "Pop", {}, base::Duration(0)});
    rig.Walk({"running", "waiting", "idle"});
    EXPECT_THAT(*rig.order, ElementsAre("in-app:ntf-1", "native:ntf-1", "in-app:ntf-2",
                                        "native:ntf-2"));
    EXPECT_EQ(rig.in_app->Got(), rig.native->Got());
    EXPECT_EQ(rig.in_app->Got()[0].sound, "Pop");
  }
  {
    SCOPED_TRACE("a rule off stops its kind only; sound off gives none");
    Config cfg = InApp();
    // finished has notify off, so the change to idle raises nothing; waiting has sound off, so
    // SoundFor gives "none".
    cfg.events["finished"] = EventRule{false, true};
    cfg.events["waiting"] = EventRule{true, false};
    Rig rig(cfg);
    rig.Walk({"running", "waiting", "idle"});
    ASSERT_THAT(rig.Kinds(), ElementsAre("waiting"));
    EXPECT_EQ(rig.in_app->Got()[0].sound, "none");
  }
  {
    SCOPED_TRACE("an unknown style builds the notification and delivers it nowhere");
    // An unrecognised style passes the none check, takes ntf-1 and maps to no channels, so the
    // next walk's notification is ntf-2.
    Rig rig(Config{"loud", "default", {}, base::Duration(0)});
    rig.Walk({"running", "waiting"});
    rig.config.style = "in-app";
    rig.Walk({"running", "waiting"});
    EXPECT_EQ(rig.in_app->Got().at(0).id, "ntf-2");
  }
}

// The title's subject falls back from session title to agent to a generic phrase. The body falls
// back from both names, to either one alone, to the fixed product name.
TEST(MonitorTest, TitlesAndBodies) {
  struct Case {
    std::string title, agent, project, workstream, to;
    std::string want_title, want_body;
  } cases[] = {
      {"Fix docs lint", "Codex", "release-tools", "docs", "idle", "Fix docs lint finished",
       "release-tools \u00b7 docs"},
      {"", "Codex", "release-tools", "", "waiting", "Codex is waiting for input", "release-tools"},
      {"", "", "", "docs", "idle", "A session finished", "docs"},
      {"", "", "", "", "idle", "A session finished", "Tessavine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_title);
    Rig rig(InApp());
    // The baseline is running, so a change to idle raises finished and a change to waiting raises
    // waiting.
    rig.monitor->Baseline(Doc({{"s1", c.title, c.agent, "running"}}, c.project, c.workstream));
    rig.monitor->Observe(base::Background(),
                         Doc({{"s1", c.title, c.agent, c.to}}, c.project, c.workstream));
    ASSERT_EQ(rig.in_app->Got().size(), 1u);
    Notification n = rig.in_app->Got()[0];
    EXPECT_EQ(n.title, c.want_title);
    EXPECT_EQ(n.body, c.want_body);
    EXPECT_EQ(n.session_title, c.title);
    EXPECT_EQ(n.agent, c.agent);
    EXPECT_EQ(n.project_id, "p1");
    EXPECT_EQ(n.workstream_id, "w1");
    EXPECT_EQ(n.session_id, "s1");
  }
}

TEST(MonitorTest, NotificationJson) {
  // Aggregate initialisation follows field order: id, kind, title, body, sound (empty here), then
  // the ids and names.
  Notification n{"ntf-1", "finished", "T <b>", "B", "", "p", "P", "w", "s", "S", "A"};
  EXPECT_EQ(base::DumpJson(ToJson(n)),
            R"({"id":"ntf-1","kind":"finished","title":"T \u003cb\u003e","body":"B",)"
            R"("projectId":"p","projectName":"P","workstreamId":"w","sessionId":"s",)"
            R"("sessionTitle":"S","agent":"A"})");
  n.sound = "none";
  EXPECT_EQ(ToJson(n)["sound"], "none");
}

TEST(MonitorTest, ConfigFromSettings) {
  settings::NotificationsSettings s;
  s.style = "both";
  s.sound = "Hero";
  s.waiting = {true, false};
  s.finished = {false, true};
  // 2.5 seconds must come back as 2500 ms through QuietPeriod.
  s.quiet_seconds = 2.5;
  Config c = ConfigFrom(s);
  EXPECT_EQ(c.style, "both");
  EXPECT_EQ(c.sound, "Hero");
  EXPECT_EQ(c.SoundFor("waiting"), "none");
  EXPECT_FALSE(c.Rule("finished").notify);
  EXPECT_EQ(c.quiet, std::chrono::milliseconds(2500));
  EXPECT_EQ(Config{}.SoundFor("anything"), "");  // a missing rule is audible
}

// FakeSource hands out queues the test closes, and a snapshot it sets.
class FakeSource final : public StateSource {
 public:
  // Keeps a weak pointer to each snapshot it hands out, so Held can tell whether the monitor let
  // go of it.
  store::Event Snapshot() override {
    std::lock_guard lock(mu_);
    auto data = std::make_shared<const std::string>(snapshot_);
    handed_ = data;
    return store::Event{0, "state", data};
  }
  store::Subscription Subscribe() override {
    // Each subscription gets a fresh 16-slot queue whose cancel only closes it, and waiters in
    // WaitQueue are woken.
    auto q = std::make_shared<store::EventQueue>(16);
    std::lock_guard lock(mu_);
    queues_.push_back(q);
    cv_.notify_all();
    return store::Subscription{q, [q] { q->Close(); }};
  }
  void SetSnapshot(std::string s) {
    std::lock_guard lock(mu_);
    snapshot_ = std::move(s);
  }
  // Held tells whether anyone still holds the snapshot last handed out.
  bool Held() {
    std::lock_guard lock(mu_);
    return !handed_.expired();
  }
  // Returns the nth queue handed out, counting from 1, or null if it has not appeared after 20
  // seconds.
  std::shared_ptr<store::EventQueue> WaitQueue(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return queues_.size() >= n; });
    return queues_.size() >= n ? queues_[n - 1] : nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string snapshot_;
  std::weak_ptr<const std::string> handed_;
  std::vector<std::shared_ptr<store::EventQueue>> queues_;
};

// A state event with sequence 1; the monitor reads only its data.
store::Event Ev(std::string data) {
  return store::Event{1, "state", std::make_shared<const std::string>(std::move(data))};
}

// Baseline running, then the event waiting raises ntf-1. Closing the first queue makes Run
// resubscribe and take a new baseline from the idle snapshot, so the idle event changes nothing
// and the waiting event raises ntf-2, with the counter carrying over.
TEST(MonitorTest, RunResubscribesWithANewBaseline) {
  auto source = std::make_shared<FakeSource>();
  source->SetSnapshot(One("running"));
  auto in_app = std::make_shared<Recorder>("in-app", nullptr);
  Monitor monitor(source, in_app, nullptr, [] { return InApp(); });
  base::TaskGroup tasks;
  // Run blocks on Pop until its queue closes or ctx is cancelled, so it needs a task of its own.
  tasks.Go("monitor", [&](const base::Context& ctx) { monitor.Run(ctx); });
  std::shared_ptr<store::EventQueue> first = source->WaitQueue(1);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->TryPush(Ev(One("waiting"))));
  ASSERT_TRUE(in_app->WaitFor(1));
  // The snapshot the baseline came from is the whole state of its time:
  // kept for the subscription's life, it would hold sessions long gone.
  EXPECT_FALSE(source->Held());
  // The store drops the subscriber; meanwhile the session went idle, which
  // the new baseline takes silently.
  source->SetSnapshot(One("idle"));
  first->Close();
  std::shared_ptr<store::EventQueue> second = source->WaitQueue(2);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->TryPush(Ev(One("idle"))));
  ASSERT_TRUE(second->TryPush(Ev(One("waiting"))));
  ASSERT_TRUE(in_app->WaitFor(2));
  // Cancelling ends the context, so Pop returns nothing and RunOnce returns false; Run then
  // returns and Wait completes.
  tasks.Cancel();
  tasks.Wait();
  std::vector<Notification> got = in_app->Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].kind, "waiting");
  EXPECT_EQ(got[1].id, "ntf-2");
}

// Both subscribers see every publish; other is drained after each of the first 16, slow never is.
TEST(HubTest, AFullSubscriberMissesTheSeventeenth) {
  Hub hub;
  Hub::Subscription slow = hub.Subscribe();
  Hub::Subscription other = hub.Subscribe();
  for (int i = 1; i <= 17; ++i) {
    hub.Publish(Note("ntf-" + std::to_string(i)));
    if (i <= 16) {
      ASSERT_TRUE(other.notifications->TryPop());
    }
  }
  ASSERT_TRUE(other.notifications->TryPop()) << "the other subscriber got the 17th";
  std::vector<std::string> ids;
  while (std::optional<Notification> n = slow.notifications->TryPop()) ids.push_back(n->id);
  ASSERT_EQ(ids.size(), 16u);
  EXPECT_EQ(ids.back(), "ntf-16");
  hub.Publish(Note("ntf-18"));
  EXPECT_EQ(slow.notifications->TryPop()->id, "ntf-18") << "still subscribed";
  slow.cancel();
  // A second cancel finds nothing to erase and closes an already closed queue.
  slow.cancel();
  EXPECT_TRUE(slow.notifications->closed());
  EXPECT_EQ(hub.subscribers(), 1u);
  other.cancel();
  EXPECT_EQ(hub.subscribers(), 0u);
}

// The first audible notable kind supplies the configured sound, an empty one becomes "default",
// and no audible kind gives "none". A style argument overrides the configured style; "none" or
// empty leaves no channels, so nothing is delivered and want_sound is never checked.
TEST(TesterTest, SendTable) {
  struct Case {
    std::string configured_style, configured_sound;
    EventRule waiting, finished;
    std::string style;
    std::string want_style;
    std::vector<std::string> want_channels;
    std::string want_sound;
  } cases[] = {
      {"both", "Pop", {}, {}, "", "both", {"in-app", "native"}, "Pop"},
      {"both", "Pop", {}, {}, "native", "native", {"native"}, "Pop"},
      {"native", "Pop", {true, false}, {true, false}, "", "native", {"native"}, "none"},
      {"in-app", "", {}, {}, "", "in-app", {"in-app"}, "default"},
      {"in-app", "Hero", {false, false}, {false, false}, "", "in-app", {"in-app"}, "none"},
      {"in-app", "x", {}, {}, "none", "none", {}, ""},
      {"", "x", {}, {}, "", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured_style + "/" + c.style);
    auto in_app = std::make_shared<Recorder>("in-app", nullptr);
    auto native = std::make_shared<Recorder>("native", nullptr);
    // Both rules are present in every row; an EventRule{} entry means notify and sound on.
    Config cfg{c.configured_style, c.configured_sound,
               {{"waiting", c.waiting}, {"finished", c.finished}}, base::Duration(0)};
    Tester tester(in_app, native, [cfg] { return cfg; });
    TestResult r = tester.Send(base::Background(), c.style);
    EXPECT_EQ(r.style, c.want_style);
    EXPECT_EQ(r.channels, c.want_channels);
    std::vector<Notification> got = in_app->Got();
    for (const Notification& n : native->Got()) got.push_back(n);
    ASSERT_EQ(got.size(), c.want_channels.size());
    for (const Notification& n : got) {
      EXPECT_EQ(n.sound, c.want_sound);
      EXPECT_EQ(n.kind, "test");
      EXPECT_EQ(n.title, "Test notification");
    }
  }
  // With null channels and null config, the default style is empty, which gives no channels and
  // the JSON shown.
  Tester none(nullptr, nullptr, nullptr);
  EXPECT_EQ(base::DumpJson(ToJson(none.Send(base::Background(), ""))),
            R"({"style":"","channels":[]})");
}

// Tester and Monitor keep separate counters and prefixes, so the monitor's second walk is ntf-2
// despite two test sends in between.
TEST(TesterTest, IdsCountOnTheirOwn) {
  auto in_app = std::make_shared<Recorder>("in-app", nullptr);
  Tester tester(in_app, nullptr, [] { return InApp(); });
  Rig rig(InApp());
  rig.Walk({"running", "waiting"});
  tester.Send(base::Background(), "");
  tester.Send(base::Background(), "");
  rig.Walk({"running", "waiting"});
  ASSERT_EQ(in_app->Got().size(), 2u);
  EXPECT_EQ(in_app->Got()[0].id, "ntf-test-1");
  EXPECT_EQ(in_app->Got()[1].id, "ntf-test-2");
  EXPECT_EQ(rig.in_app->Got().at(1).id, "ntf-2");
}

TEST(DesktopTest, Argv) {
  // The title starts with a dash and the body holds markup, quotes and an ampersand, to check
  // option handling and escaping.
  Notification n = Note("ntf-1", "finished", "-rf finished", "a <b>x</b> & \"y\"", "default");
  base::Result<std::vector<std::string>> linux = DesktopArgv("linux", n);
  ASSERT_TRUE(linux.ok());
  // On Linux the title follows "--" so it is never read as an option, and the body has &, < and >
  // escaped while double quotes pass through.
  EXPECT_THAT(*linux, ElementsAre("notify-send", "--app-name=Tessavine",
                                  "--hint=string:sound-name:message", "--", "-rf finished",
                                  "a &lt;b&gt;x&lt;/b&gt; &amp; \"y\""));
  // As exercised here, unknown and empty settings fall back to the default pair, matching ignores
  // case, and both "none" and "Silent" mean no sound.
  struct Sound {
    std::string setting, freedesktop, darwin;
  } sounds[] = {
      {"default", "message", "Ping"}, {"", "message", "Ping"},
      {"weird", "message", "Ping"},   {"POP", "message-new-instant", "Pop"},
      {"Glass", "bell", "Glass"},     {"chime", "bell", "Glass"},
      {"hero", "complete", "Hero"},   {"Submarine", "dialog-warning", "Submarine"},
      {"none", "", ""},               {"Silent", "", ""},
  };
  for (const Sound& s : sounds) {
    SCOPED_TRACE(s.setting);
    EXPECT_EQ(FreedesktopSound(s.setting), s.freedesktop);
    EXPECT_EQ(DarwinSound(s.setting), s.darwin);
  }
  n.sound = "none";
  // With sound "none" the sound hint is left out entirely.
  EXPECT_THAT(*DesktopArgv("linux", n),
              ElementsAre("notify-send", "--app-name=Tessavine", "--", "-rf finished",
                          "a &lt;b&gt;x&lt;/b&gt; &amp; \"y\""));
  Notification mac = Note("ntf-1", "finished", "Say \"hi\" \\o/", "release-tools", "default");
  // AppleScript strings escape double quotes and backslashes with a backslash, and the sound
  // clause names the mapped macOS sound.
  EXPECT_THAT(*DesktopArgv("darwin", mac),
              ElementsAre("osascript", "-e",
                          "display notification \"release-tools\" with title "
                          "\"Say \\\"hi\\\" \\\\o/\" sound name \"Ping\""));
  mac.sound = "silent";
  // A silent setting drops the sound name clause.
  EXPECT_EQ(DesktopArgv("darwin", mac)->at(2),
            "display notification \"release-tools\" with title \"Say \\\"hi\\\" \\\\o/\"");
  // A title with an embedded NUL cannot be passed as an argument, so DesktopArgv fails.
  n.title = std::string("a\0b", 3);
  EXPECT_FALSE(DesktopArgv("linux", n).ok());
}

// Captured log records.
class CaptureLog final : public logging::Handler {
 public:
  // Accepts every level so debug lines reach the counts.
  bool Enabled(int) const override { return true; }
  // Each record becomes its message followed by " key=value" per attribute, as in "native
  // notification failed error=... kind=waiting", so tests match by substring.
  base::Error Handle(const logging::Entry& e) override {
    std::lock_guard lock(mu_);
    std::string line(e.msg);
    for (const logging::Attr& a : e.attrs) {
      line += " " + a.key + "=";
      switch (a.value.kind()) {
        // Integers are printed numerically; every other kind uses its text form.
        case logging::Value::Kind::kInt: line += std::to_string(a.value.int_value()); break;
        case logging::Value::Kind::kUint: line += std::to_string(a.value.uint_value()); break;
        default: line += a.value.text();
      }
    }
    lines_.push_back({e.level, line});
    cv_.notify_all();
    return {};
  }
  // WaitFor waits for a line holding every part.
  bool WaitFor(const std::vector<std::string>& parts) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return CountLocked(std::nullopt, parts) > 0; });
  }
  // WaitForLines waits until n lines are in.
  bool WaitForLines(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
  }
  // Count counts the lines at level holding every part.
  size_t Count(int level, const std::vector<std::string>& parts) {
    std::lock_guard lock(mu_);
    return CountLocked(level, parts);
  }

 private:
  struct Line {
    int level;
    std::string text;
  };
  // A line counts when its level matches, or no level is given, and every part occurs in it; an
  // empty part list matches every line at that level.
  size_t CountLocked(std::optional<int> level, const std::vector<std::string>& parts) const {
    return std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return (!level || l.level == *level) &&
             std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
               return l.text.find(p) != std::string::npos;
             });
    });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

// StubDir holds a notify-send that records its arguments, one file per run
// (NUL-separated), and waits for the file "release" when "hold" exists.
struct StubDir {
  // The script writes its arguments, without the program name, to a temp file and then renames it
  // to .args, so Runs never sees a half-written list. When hold exists it waits up to 600 × 0.05
  // s, about 30 s, for release.
  StubDir() {
    std::ofstream(dir.path() / "notify-send")
        << "#!/bin/sh\n"
           "d=$(dirname \"$0\")\n"
           "f=$(mktemp \"$d/run.XXXXXX\")\n"
           "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$f\"; done\n"
           "mv \"$f\" \"$f.args\"\n"
           "if [ -e \"$d/hold\" ]; then\n"
           "  i=0; while [ ! -e \"$d/release\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
           "fi\n";
    // The execute bits let a PATH lookup run the script.
    chmod((dir.path() / "notify-send").c_str(), 0755);
  }
  std::vector<std::vector<std::string>> Runs() const {
    std::vector<std::vector<std::string>> runs;
    // Directory order is unspecified; the tests only count runs or read a single one.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().extension() != ".args") continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), {});
      std::vector<std::string> args;
      size_t start = 0;
      for (size_t i = 0; i < all.size(); ++i) {
        // Every argument the script writes ends in a NUL, so each one is split off here.
        if (all[i] == '\0') {
          args.push_back(all.substr(start, i - start));
          start = i + 1;
        }
      }
      runs.push_back(args);
    }
    return runs;
  }
  base::TempDir dir;
};

TEST(DesktopTest, NotifySendGetsTheArgumentList) {
  StubDir stub;
  // Prepending the stub directory makes it the first notify-send found.
  base::ScopedEnv path("PATH", stub.dir.path().string() + ":" + std::getenv("PATH"));
  {
    // Scoped so the notifier's destructor ends and waits for its task before the runs are read at
    // the end.
    DesktopNotifier desktop("linux");
    desktop.Deliver(base::Background(),
                    Note("ntf-1", "waiting", "-n is waiting for input", "<b>x</b>", "Hero"));
    ASSERT_TRUE(base::WaitUntil([&] { return stub.Runs().size() == 1; }));
  }
  // Hero maps to the freedesktop sound "complete"; the program name itself is not recorded.
  EXPECT_THAT(stub.Runs()[0],
              ElementsAre("--app-name=Tessavine", "--hint=string:sound-name:complete", "--",
                          "-n is waiting for input", "&lt;b&gt;x&lt;/b&gt;"));
}

// hold keeps all eight stub runs alive, so the ninth delivery finds the limit reached and logs the
// in-flight error with its kind.
TEST(DesktopTest, AtMostEightInFlight) {
  StubDir stub;
  std::ofstream(stub.dir.path() / "hold") << "";
  base::ScopedEnv path("PATH", stub.dir.path().string() + ":" + std::getenv("PATH"));
  auto log = std::make_shared<CaptureLog>();
  logging::SetHandler(log);
  {
    DesktopNotifier desktop("linux");
    for (int i = 0; i < kMaxDesktopInFlight; ++i)
      desktop.Deliver(base::Background(), Note("ntf", "waiting", "t", "b", "none"));
    ASSERT_TRUE(base::WaitUntil([&] { return stub.Runs().size() == 8; }));
    desktop.Deliver(base::Background(), Note("ntf", "finished", "t", "b", "none"));
    EXPECT_TRUE(log->WaitFor(
        {"native notification failed error=too many desktop notifications in flight kind=finished"}));
    std::ofstream(stub.dir.path() / "release") << "";
    // Once they are done there is room again.
    ASSERT_TRUE(base::WaitUntil([&] {
      desktop.Deliver(base::Background(), Note("ntf", "waiting", "t", "b", "none"));
      return stub.Runs().size() > 8;
    }));
  }
  // Detaches the capture so later tests do not log into it.
  logging::SetHandler(nullptr);
}

TEST(DesktopTest, MissingProgramIsLogged) {
  base::TempDir empty;
  // PATH holds only an empty directory, so notify-send cannot be found.
  base::ScopedEnv path("PATH", empty.path().string());
  auto log = std::make_shared<CaptureLog>();
  logging::SetHandler(log);
  {
    DesktopNotifier desktop("linux");
    desktop.Deliver(base::Background(), Note("ntf", "waiting", "t", "b", "none"));
    EXPECT_TRUE(
        log->WaitFor({"native notification failed error=", "notify-send", "kind=waiting"}));
  }
  logging::SetHandler(nullptr);
}

// A desktop-less machine fails every notification the same way: each cause
// is logged at warn once, the repeats at debug with a count, and the first
// notification shown again says how many were lost.
TEST(DesktopTest, EachCauseOfFailureIsLoggedOnceThenCounted) {
  // working records runs, failing exits like notify-send with no session bus, and empty holds no
  // program at all.
  StubDir working;
  base::TempDir failing, empty, runtime;
  // As notify-send fails with no session bus to reach.
  std::ofstream(failing.path() / "notify-send")
      << "#!/bin/sh\necho 'Cannot autolaunch D-Bus without X11 $DISPLAY' >&2\nexit 1\n";
  chmod((failing.path() / "notify-send").c_str(), 0755);
  const std::string path = std::getenv("PATH");
  // With no Wayland display, no bus address and a runtime directory lacking a bus socket, the
  // failing script is classed as "no desktop session". Once DISPLAY is set in the last phase, the
  // same exit counts as "program failed".
  base::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  base::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  base::ScopedEnv run("XDG_RUNTIME_DIR", runtime.path().string());  // no bus socket in it
  auto log = std::make_shared<CaptureLog>();
  logging::SetHandler(log);
  {
    DesktopNotifier desktop("linux");
    size_t lines = 0;
    // Each delivery has failed and logged before the next starts, so none
    // is refused for being one too many in flight.
    auto fail = [&](int times) {
      for (int i = 0; i < times; ++i) {
        desktop.Deliver(base::Background(), Note("ntf", "waiting", "t", "b", "none"));
        // Each delivery is awaited until its single log line appears, which keeps in-flight runs
        // at one.
        ASSERT_TRUE(log->WaitForLines(++lines));
      }
    };
    struct Phase {
      std::string path;
      std::optional<std::string> display;
      std::vector<std::string> warning;
    } phases[] = {
        {empty.path().string(), std::nullopt, {"notify-send", "cause=program missing"}},
        {failing.path().string() + ":" + path, std::nullopt,
         {"exit status 1", "cause=no desktop session",
          "output=Cannot autolaunch D-Bus without X11 $DISPLAY"}},
        {failing.path().string() + ":" + path, ":99", {"exit status 1", "cause=program failed"}},
    };
    // Ten failures per phase give one warning for the new cause and nine debug repeats.
    for (const Phase& p : phases) {
      SCOPED_TRACE(p.warning.back());
      base::ScopedEnv env_path("PATH", p.path);
      base::ScopedEnv display("DISPLAY", p.display);
      fail(10);
      std::vector<std::string> warning = {"native notification failed error=", "kind=waiting"};
      warning.insert(warning.end(), p.warning.begin(), p.warning.end());
      EXPECT_EQ(log->Count(logging::LevelWarn, warning), 1u);
    }
    // Three causes give three warnings. Thirty failures minus three leaves 27 debug repeats, and
    // the count runs on across causes, reaching 30 on the last.
    EXPECT_EQ(log->Count(logging::LevelWarn, {}), 3u);
    EXPECT_EQ(log->Count(logging::LevelDebug, {"native notification failed again"}), 27u);
    EXPECT_EQ(log->Count(logging::LevelDebug, {"cause=program failed", "failures=30"}), 1u);

    {
      base::ScopedEnv env_path("PATH", working.dir.path().string() + ":" + path);
      // The first success logs at info how many failed since the last one, then resets both the
      // count and the warned causes.
      desktop.Deliver(base::Background(), Note("ntf", "waiting", "t", "b", "none"));
      ASSERT_TRUE(log->WaitForLines(++lines));
      EXPECT_EQ(log->Count(logging::LevelInfo, {"native notifications shown again failed=30"}), 1u);
    }
    // A failure after a success starts a new count, with its warning again.
    base::ScopedEnv env_path("PATH", empty.path().string());
    // After the reset, program missing warns a second time, and its second failure again reports
    // failures=2.
    fail(2);
    EXPECT_EQ(log->Count(logging::LevelWarn, {"cause=program missing"}), 2u);
    // The second failure of each run of them, the first run's and this one's.
    EXPECT_EQ(log->Count(logging::LevelDebug, {"cause=program missing", "failures=2"}), 2u);
  }
  logging::SetHandler(nullptr);
}

}  // namespace
}  // namespace tv::notify
