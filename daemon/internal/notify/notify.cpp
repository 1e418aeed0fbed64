/*
 * Holds the shared pieces around notifications: JSON encoding of Notification and TestResult, rule
 * and sound lookups on Config, and the mapping from style to channel names. It also holds the Hub,
 * which fans notifications out to bounded per-subscriber queues under one mutex, and the Tester,
 * which sends a single test notification through the same channels.
 */
#include <nlohmann/json.hpp>

#include "notify/notify.h"

namespace tv::notify {

base::Json ToJson(const Notification& n) {
  base::Json j = base::Json::object();
  j["id"] = n.id;
  j["kind"] = n.kind;
  j["title"] = n.title;
  j["body"] = n.body;
  // An empty sound is omitted from the JSON; "none" is still written.
  if (!n.sound.empty()) j["sound"] = n.sound;
  j["projectId"] = n.project_id;
  j["projectName"] = n.project_name;
  j["workstreamId"] = n.workstream_id;
  j["sessionId"] = n.session_id;
  j["sessionTitle"] = n.session_title;
  j["agent"] = n.agent;
  return j;
}

EventRule Config::Rule(std::string_view kind) const {
  auto it = events.find(std::string(kind));
  // A kind without a rule gets EventRule's defaults, with notify and sound both on.
  return it == events.end() ? EventRule{} : it->second;
}

bool Config::Audible(std::string_view kind) const {
  EventRule r = Rule(kind);
  return r.notify && r.sound;
}

std::string Config::SoundFor(std::string_view kind) const {
  // Returns sound as configured, which may be empty even when the kind is audible.
  return Audible(kind) ? sound : "none";
}

Config ConfigFrom(const settings::NotificationsSettings& n) {
  Config c;
  c.style = n.style;
  c.sound = n.sound;
  c.events["waiting"] = EventRule{n.waiting.notify, n.waiting.sound};
  c.events["finished"] = EventRule{n.finished.notify, n.finished.sound};
  c.quiet = n.QuietPeriod();
  return c;
}

// Any other style, including "none" and empty, maps to no channels.
std::vector<std::string> ChannelsFor(std::string_view style) {
  if (style == "both") return {"in-app", "native"};
  if (style == "in-app") return {"in-app"};
  if (style == "native") return {"native"};
  return {};
}

std::shared_ptr<Hub> NewHub() { return std::make_shared<Hub>(); }

Hub::Subscription Hub::Subscribe() {
  // Each subscriber gets its own queue holding up to kBuffer (16) notifications.
  auto q = std::make_shared<Queue>(kBuffer);
  {
    std::lock_guard lock(state_->mu);
    state_->subs.push_back(q);
  }
  // The cancel closure holds only a weak reference, so cancelling after the Hub is gone just
  // closes the queue. Erasing by pointer turns a second cancel into a no-op on the list.
  std::weak_ptr<State> weak = state_;
  return Subscription{q, [weak, q] {
                        if (std::shared_ptr<State> st = weak.lock()) {
                          std::lock_guard lock(st->mu);
                          std::erase(st->subs, q);
                        }
                        q->Close();  // closing twice is harmless
                      }};
}

void Hub::Publish(const Notification& n) {
  std::lock_guard lock(state_->mu);
  // A full queue refuses the copy: that subscriber misses this one.
  for (const std::shared_ptr<Queue>& q : state_->subs) (void)q->TryPush(n);
}

void Hub::Deliver(const base::Context&, const Notification& n) { Publish(n); }

size_t Hub::subscribers() const {
  std::lock_guard lock(state_->mu);
  return state_->subs.size();
}

base::Json ToJson(const TestResult& r) {
  base::Json j = base::Json::object();
  j["style"] = r.style;
  j["channels"] = base::Json::array();
  for (const std::string& c : r.channels) j["channels"].push_back(c);
  return j;
}

Tester::Tester(std::shared_ptr<Delivery> in_app, std::shared_ptr<Delivery> native,
               ConfigFunc config)
    : in_app_(std::move(in_app)), native_(std::move(native)), config_(std::move(config)) {
  if (!config_) config_ = [] { return Config{"", "default", {}, base::Duration(0)}; };
}

TestResult Tester::Send(const base::Context& ctx, std::string_view style) {
  Config cfg = config_();
  TestResult result{style.empty() ? cfg.style : std::string(style), {}};
  std::string sound = "none";
  // The first notable kind that is audible lends cfg.sound; if none is audible, the test
  // notification carries "none".
  for (const std::string& kind : kNotableKinds) {
    if (cfg.Audible(kind)) {
      sound = cfg.sound;
      break;
    }
  }
  // An audible configuration with an empty sound setting still plays "default".
  if (sound.empty()) sound = "default";
  Notification n;
  n.id = "ntf-test-" + std::to_string(seq_.fetch_add(1) + 1);
  n.kind = "test";
  n.title = "Test notification";
  n.body = "This is how Tessavine will let you know.";
  n.sound = sound;
  // Only channels with a non-null delivery are listed in the result.
  for (const std::string& name : ChannelsFor(result.style)) {
    const std::shared_ptr<Delivery>& d = name == "native" ? native_ : in_app_;
    if (!d) continue;
    d->Deliver(ctx, n);
    result.channels.push_back(name);
  }
  return result;
}

}  // namespace tv::notify
