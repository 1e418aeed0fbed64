// Settings drift: for each session this daemon launched, the options its
// container runs with against what the tool resolves for its launch config
// today. The names that differ are the session's outdated settings.

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "provider/zorvane/inventory.h"
#include "provider/zorvane/provider.h"
#include "store/store.h"

namespace tv::provider::zorvane {

namespace {

// Compares the options each running session's container was started with against what the tool
// resolves today for that session's stored launch config, and publishes the names that differ in
// bridges_.outdated. OutdatedFrom drives a pass over one inventory and calls OutdatedSettings for
// each session. OutdatedSettings rebuilds the launch options and asks cli_->Config for the
// resolved options, and ChangedOptions compares them with whitespace-insensitive JSON.
// OutdatedFrom then discards any judgement made stale by a new launch config, a restart in
// progress or a moved guard generation, and keeps the earlier answer for those sessions. It
// returns whether the published map changed.
constexpr const char kAllowAllNetwork[] = "allow_all_network";
constexpr const char kAllowDomains[] = "allow_domains";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Compact drops the white space between tokens; "" for text that is not
// one JSON value.
std::string Compact(std::string_view text) {
  // Text that is not one valid JSON value becomes "", so the scanner below only ever sees
  // well-formed input.
  if (!base::ParseJsonStrict(text).ok()) return "";
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      out.push_back(c);
      // The escaped flag stops an escaped quote from ending the string, so "a\"b c" keeps its
      // inner space, while `{ "k" : 1 }` outside strings becomes `{"k":1}`.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsJsonSpace(c)) continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string ConfigKey(const std::string& dir, const std::string& tool) {
  return SandboxBases::ConfigKey(dir, tool);
}

bool SameLaunch(const domain::LaunchConfig& a, const domain::LaunchConfig& b) {
  return a.provider_id == b.provider_id && a.option_id == b.option_id && a.config == b.config;
}

// Empty text and the exact text null count alike, and ChangedOptions ignores an option that is
// null on either side.
bool IsNull(const base::RawJson& value) { return value.empty() || value.text() == "null"; }

// Only spacing is ignored: {"a":1,"b":2} and {"b":2,"a":1} still compare as different.
bool SameJSON(std::string_view a, std::string_view b) { return Compact(a) == Compact(b); }

std::vector<std::string> ChangedOptions(const std::map<std::string, base::RawJson>& running,
                                        const sandboxschema::EffectiveConfig& current) {
  auto all_network = running.find(kAllowAllNetwork);
  // Unrestricted only when the running value is true and today's resolution is also true; in that
  // case allow_domains differences are not reported.
  const bool unrestricted = all_network != running.end() &&
                            SameJSON(all_network->second.text(), "true") &&
                            current.Bool(kAllowAllNetwork);
  std::vector<std::string> out;
  for (const auto& [name, value] : running) {
    auto now = current.options.find(name);
    // Options that today's resolution no longer knows, or that are null on either side, never
    // count as changed.
    if (now == current.options.end() || IsNull(value) || IsNull(now->second.value)) continue;
    if (name == kAllowDomains && unrestricted) continue;
    if (!SameJSON(value.text(), now->second.value.text())) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Judgement Provider::OutdatedSettings(const base::Context& ctx, const Container& container,
                                     const std::string& tool, const std::string& config) {
  // Any failure returns a default Judgement with judged false, which OutdatedFrom treats as
  // unsettled so the session keeps its earlier entry.
  base::Result<RunOpts> opts = LaunchOpts(ctx, container.directory, tool, config);
  if (!opts.ok()) {
    logging::Debug("cannot tell whether a session is out of date: its settings no longer apply",
                   {{"session", container.name}, {"error", opts.error()}});
    return {};
  }
  base::Result<ResolvedConfig> answer =
      cli_->Config(ctx, container.directory, tool, opts->SessionFlags());
  if (!answer.ok() || !answer->valid) {
    logging::Debug("cannot tell whether a session is out of date: Zorvane did not resolve its config",
                   {{"session", container.name},
                    {"error", answer.ok() ? base::Error() : answer.error()},
                    {"reason", answer.ok() ? answer->error : std::string()}});
    return {};
  }
  return {.changed = ChangedOptions(container.options.value_or(
                                        std::map<std::string, base::RawJson>{}),
                                    answer->options),
          .judged = true};
}

bool Provider::OutdatedFrom(const base::Context& ctx, const Inventory& inventory) {
  // With no store there are no launch configs to judge, so nothing is published and nothing
  // changed.
  if (!store_) return false;
  std::map<std::string, std::vector<std::string>> next;
  std::set<std::string> listed;
  std::set<std::string> judged;
  std::set<std::string> unsettled;
  std::set<std::string> forgotten;  // cache keys dropped in this pass
  std::map<std::string, domain::LaunchConfig> launches;
  bool listing_failed = false;

  for (const ProjectListing& listing : inventory.listings) {
    for (const Container& c : listing.containers) {
      listed.insert(c.name);
      // A container that is listed by several projects is judged only once. A listed container
      // without recorded options is never judged, so any earlier entry for it is dropped.
      if (judged.contains(c.name) || !c.options) continue;
      judged.insert(c.name);
      std::optional<domain::LaunchConfig> launch = store_->LaunchConfig(c.name);
      // Only sessions whose stored launch record belongs to this provider are judged.
      if (!launch || launch->provider_id != kProviderID) continue;
      launches.insert_or_assign(c.name, *launch);
      const std::string tool = RestartTool(launch->option_id);
      // Today's launch options are built against a fresh base.
      if (const std::string key = ConfigKey(c.directory, tool); forgotten.insert(key).second) {
        // Each folder and tool key is cleared at most once per pass, before its first judgement,
        // because insert(...).second is only true the first time the key appears.
        bases_.configs.Forget(key);
      }
      Judgement j = OutdatedSettings(ctx, c, tool, launch->config.text());
      if (!j.judged) {
        unsettled.insert(c.name);
      } else if (!j.changed.empty()) {
        next.insert_or_assign(c.name, std::move(j.changed));
      }
    }
    // After a failed listing, sessions missing from every listing keep their earlier entry below
    // instead of losing it.
    if (listing.err) listing_failed = true;
  }

  // A restart that recorded a new launch config meanwhile makes this pass's
  // judgement stale.
  for (const auto& [name, launch] : launches) {
    // The store is re-read after all judgements, so a launch config recorded by a restart during
    // the pass voids that session's new result.
    std::optional<domain::LaunchConfig> again = store_->LaunchConfig(name);
    if (!again || !SameLaunch(*again, launch)) {
      unsettled.insert(name);
      next.erase(name);
    }
  }

  // bridges_.mu stays held until return, so restarting, guards and outdated are read and replaced
  // consistently.
  std::lock_guard lock(bridges_.mu);
  for (const auto& [name, restart] : bridges_.restarting) {
    unsettled.insert(name);
    next.erase(name);
  }
  for (const auto& [name, launch] : launches) {
    if (ChangedSince(bridges_, inventory, name)) {
      unsettled.insert(name);
      next.erase(name);
    }
  }
  // Earlier entries survive only for unsettled sessions, or for unlisted ones when some listing
  // failed. For example, a session outdated on ["x"] whose folder failed to list keeps ["x"].
  for (const auto& [name, options] : bridges_.outdated) {
    if (unsettled.contains(name) || (listing_failed && !listed.contains(name))) {
      next.insert_or_assign(name, options);
    }
  }
  // The result is true only when a name, or the option list of a name, differs from before.
  const bool changed = bridges_.outdated != next;
  bridges_.outdated = std::move(next);
  return changed;
}

}  // namespace tv::provider::zorvane
