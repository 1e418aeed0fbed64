/*
 * Keeps the agent catalog in memory behind a mutex and, when it has a path, on disk as encoded
 * JSON. Load reads that file, or writes Defaults when the file does not exist. For a file it read,
 * it rejects a missing or newer schema version, runs the upgrade steps and validates the result.
 * NewMemory never touches disk. Readers copy out of file_ under the lock, and every change goes
 * through Mutate. The Insert, Update and Delete methods repeat the per-record checks and
 * uniqueness rules that ValidateFile applies on load.
 */
#include <algorithm>
#include <map>
#include <utility>

#include "agentcatalog/agentcatalog.h"
#include "base/fs.h"
#include "persist/persist.h"

namespace tv::agentcatalog {
namespace {

using agentspec::Agent;
using agentspec::Setting;

// The steps that raise a file to the next schema version, by target version.
// None yet: version 1 is the first.
const std::map<int64_t, File (*)(File)>& Upgrades() {
  // Empty, so Upgrade currently only raises the version number.
  static const std::map<int64_t, File (*)(File)> upgrades;
  return upgrades;
}

// Raises the version one step at a time and applies the step registered for each new version, if
// there is one. A file at version 1 with kSchemaVersion 3 would run the steps for 2, then 3. Load
// has already rejected versions at or below zero and above kSchemaVersion.
File Upgrade(File file) {
  while (file.schema_version < kSchemaVersion) {
    ++file.schema_version;
    auto step = Upgrades().find(file.schema_version);
    if (step != Upgrades().end()) file = step->second(std::move(file));
  }
  return file;
}

// An empty list and an absent one are the same value here, so the normal
// form (settings always a list, empty listModels and choices absent) holds
// by construction and normalising changes nothing.
File Normalize(File file) { return file; }

// The pointer refers into file.agents and is valid only until that vector changes.
Agent* FindAgent(File& file, std::string_view id) {
  for (Agent& a : file.agents) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// The setting with that id and the agent that owns it.
std::pair<Agent*, Setting*> FindSetting(File& file, std::string_view id) {
  for (Agent& a : file.agents) {
    for (Setting& s : a.settings) {
      if (s.id == id) return {&a, &s};
    }
  }
  return {nullptr, nullptr};
}

// Another agent than `self` already claims the tool name.
bool ToolTaken(const File& file, const Agent& agent, const Agent* self) {
  // Compares addresses to skip self, so self must point into file.agents. Passing nullptr compares
  // against every agent, as InsertAgent does.
  return std::any_of(file.agents.begin(), file.agents.end(), [&](const Agent& a) {
    return &a != self && a.ZorvaneToolName() == agent.ZorvaneToolName();
  });
}

// Checks fields only within one owner, matching the per-agent field set in ValidateFile.
bool FieldTaken(const Agent& owner, const Setting& setting, const Setting* self) {
  return std::any_of(owner.settings.begin(), owner.settings.end(),
                     [&](const Setting& s) { return &s != self && s.field == setting.field; });
}

}  // namespace

Store::Store(std::filesystem::path path, File file)
    : path_(std::move(path)), file_(std::move(file)) {}

base::Result<std::unique_ptr<Store>> Store::Load(const std::filesystem::path& path) {
  base::Result<std::string> text = base::ReadFile(path);
  // Only a missing file leads to the defaults, which are saved at once so the file exists from
  // then on. Any other read error is returned below.
  if (!text.ok() && base::Is(text.error(), base::ErrNotExist)) {
    std::unique_ptr<Store> store(new Store(path, Defaults()));
    if (base::Error err = store->Save(store->file_)) {
      return base::Errorf("writing the default agent catalog: %w", err);
    }
    return store;
  }
  if (!text.ok()) return base::Errorf("reading %s: %w", path, text.error());
  base::Result<File> file = Decode(*text);
  if (!file.ok()) return base::Errorf("parsing %s: %w", path, file.error());
  // A schemaVersion of zero or below is reported as missing.
  if (file->schema_version <= 0) return base::Errorf("%s: missing schemaVersion", path);
  if (file->schema_version > kSchemaVersion) {
    return base::Errorf("%s: schema version %d is newer than this build's %d", path,
                        file->schema_version, kSchemaVersion);
  }
  // Upgrade and Normalize run before ValidateFile, so validation sees the file in its current
  // schema.
  std::unique_ptr<Store> store(new Store(path, Normalize(Upgrade(std::move(*file)))));
  if (base::Error err = ValidateFile(store->file_)) return base::Errorf("%s: %w", path, err);
  return store;
}

// With an empty path, Save writes nothing and changes live only in memory. The file passed in is
// not validated here.
std::unique_ptr<Store> Store::NewMemory(File file) {
  return std::unique_ptr<Store>(new Store({}, Normalize(std::move(file))));
}

// Returns a copy, so the caller may keep it after the lock is released, and later changes do not
// show in it.
std::vector<Agent> Store::Agents() const {
  std::lock_guard lock(mu_);
  return file_.agents;
}

// Every AgentByID error, ErrNotFound included, becomes an empty optional.
std::optional<Agent> Store::Agent(std::string_view id) const {
  base::Result<agentspec::Agent> agent = AgentByID(id);
  if (!agent.ok()) return std::nullopt;
  return std::move(*agent);
}

// Linear scan under the lock that returns the first agent with the id.
base::Result<Agent> Store::AgentByID(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const agentspec::Agent& a : file_.agents) {
    if (a.id == id) return a;
  }
  return base::Errorf("%w: agent %q", ErrNotFound, id);
}

base::Result<Setting> Store::SettingByID(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const agentspec::Agent& a : file_.agents) {
    for (const Setting& s : a.settings) {
      if (s.id == id) return s;
    }
  }
  return base::Errorf("%w: setting %q", ErrNotFound, id);
}

// Returns only model names, in file order. An unknown agent gives an empty list, not an error.
std::vector<std::string> Store::Models(std::string_view agent) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const Model& m : file_.models) {
    if (m.agent == agent) names.push_back(m.model);
  }
  return names;
}

std::vector<Model> Store::ListModels() const {
  std::vector<Model> all;
  {
    std::lock_guard lock(mu_);
    all = file_.models;
  }
  // The sort runs outside the lock on the copy. stable_sort keeps each agent's rows in file order:
  // rows (b,1), (a,2), (b,3) come out as (a,2), (b,1), (b,3).
  std::stable_sort(all.begin(), all.end(),
                   [](const Model& a, const Model& b) { return a.agent < b.agent; });
  return all;
}

std::vector<Model> Store::ListModelsFor(std::string_view agent) const {
  std::lock_guard lock(mu_);
  std::vector<Model> entries;
  for (const Model& m : file_.models) {
    if (m.agent == agent) entries.push_back(m);
  }
  return entries;
}

// Mutate applies change to a copy of the catalog, writes the copy and only
// then installs it, all under the mutex: a reader never sees a change that
// is not on disk, and a failure leaves memory and file as they were.
template <typename Change>
base::Error Store::Mutate(Change change) {
  std::lock_guard lock(mu_);
  File next = file_;
  if (base::Error err = change(next)) return err;
  // Save runs while the lock is held, so two mutations never write the file out of order.
  if (base::Error err = Save(next)) return err;
  file_ = std::move(next);
  return {};
}

base::Error Store::Save(const File& file) const {
  // An empty path, as NewMemory gives, makes saving succeed without writing. Otherwise persist
  // replaces the file atomically.
  if (path_.empty()) return {};
  return persist::WriteFileAtomic(path_.string(), Encode(file));
}

base::Error Store::InsertAgent(const agentspec::Agent& agent) {
  // Validation that needs no catalog runs before Mutate takes the lock. The lambda checks only
  // what depends on the current file.
  if (base::Error err = ValidateAgent(agent)) return err;
  return Mutate([&](File& file) -> base::Error {
    if (FindAgent(file, agent.id) != nullptr) {
      return base::Errorf("%w: agent %q", ErrDuplicate, agent.id);
    }
    if (ToolTaken(file, agent, nullptr)) {
      return base::Errorf("%w: Zorvane tool %q", ErrDuplicate, agent.ZorvaneToolName());
    }
    agentspec::Agent stored = agent;
    stored.settings.clear();  // settings arrive one by one through InsertSetting
    file.agents.push_back(std::move(stored));
    return {};
  });
}

base::Error Store::UpdateAgent(const agentspec::Agent& agent) {
  if (base::Error err = ValidateAgent(agent)) return err;
  return Mutate([&](File& file) -> base::Error {
    agentspec::Agent* current = FindAgent(file, agent.id);
    if (current == nullptr) return base::Errorf("%w: agent %q", ErrNotFound, agent.id);
    // current is passed as self, so an agent may keep its own tool name.
    if (ToolTaken(file, agent, current)) {
      return base::Errorf("%w: Zorvane tool %q", ErrDuplicate, agent.ZorvaneToolName());
    }
    // The stored settings survive the update: the settings in the incoming agent are dropped when
    // they are replaced by the moved list.
    std::vector<Setting> settings = std::move(current->settings);
    *current = agent;
    current->settings = std::move(settings);
    return {};
  });
}

base::Error Store::DeleteAgent(std::string_view id) {
  return Mutate([&](File& file) -> base::Error {
    auto it = std::find_if(file.agents.begin(), file.agents.end(),
                           [&](const agentspec::Agent& a) { return a.id == id; });
    if (it == file.agents.end()) return base::Errorf("%w: agent %q", ErrNotFound, id);
    file.agents.erase(it);
    // The agent's model rows are removed with it, so every remaining model still names a known
    // agent. The agent's settings go with it because they are stored inside it.
    std::erase_if(file.models, [&](const Model& m) { return m.agent == id; });
    return {};
  });
}

base::Error Store::InsertSetting(const Setting& setting) {
  if (base::Error err = ValidateSetting(setting)) return err;
  return Mutate([&](File& file) -> base::Error {
    agentspec::Agent* owner = FindAgent(file, setting.agent);
    if (owner == nullptr) return base::Errorf("%w: %q", ErrUnknownAgent, setting.agent);
    // Setting ids are checked across all agents, matching ValidateFile.
    if (FindSetting(file, setting.id).second != nullptr) {
      return base::Errorf("%w: setting %q", ErrDuplicate, setting.id);
    }
    if (FieldTaken(*owner, setting, nullptr)) {
      return base::Errorf("%w: %s already has a %q setting", ErrDuplicate, owner->id,
                          setting.field);
    }
    owner->settings.push_back(setting);
    return {};
  });
}

base::Error Store::UpdateSetting(const Setting& setting) {
  return Mutate([&](File& file) -> base::Error {
    auto [owner, current] = FindSetting(file, setting.id);
    if (current == nullptr) return base::Errorf("%w: setting %q", ErrNotFound, setting.id);
    // The owner is known only inside the lambda, so validation of the adjusted copy happens here
    // rather than before locking. The caller's agent field is overwritten.
    Setting next = setting;
    next.agent = owner->id;  // a setting never moves between agents
    if (base::Error err = ValidateSetting(next)) return err;
    // current is passed as self, so a setting may keep its own field name.
    if (FieldTaken(*owner, next, current)) {
      return base::Errorf("%w: %s already has a %q setting", ErrDuplicate, owner->id, next.field);
    }
    *current = std::move(next);
    return {};
  });
}

base::Error Store::DeleteSetting(std::string_view id) {
  return Mutate([&](File& file) -> base::Error {
    auto [owner, current] = FindSetting(file, id);
    if (current == nullptr) return base::Errorf("%w: setting %q", ErrNotFound, id);
    // current points into owner->settings, so its distance from data() is the index to erase.
    owner->settings.erase(owner->settings.begin() + (current - owner->settings.data()));
    return {};
  });
}

// Unlike InsertAgent and InsertSetting, no field-level validation runs before the lock. Only the
// agent's existence and uniqueness are checked.
base::Error Store::InsertModel(const Model& entry) {
  return Mutate([&](File& file) -> base::Error {
    if (FindAgent(file, entry.agent) == nullptr) {
      return base::Errorf("%w: %q", ErrUnknownAgent, entry.agent);
    }
    for (const Model& m : file.models) {
      if (m.id == entry.id) return base::Errorf("%w: id %q", ErrModelDuplicate, entry.id);
    }
    for (const Model& m : file.models) {
      // This case returns the bare ErrModelDuplicate, without the agent and model in the message.
      if (m.agent == entry.agent && m.model == entry.model) return ErrModelDuplicate;
    }
    file.models.push_back(entry);
    return {};
  });
}

// updated is filled inside the lambda and returned only if Mutate succeeded. Only the model name
// changes; the id and agent stay.
base::Result<Model> Store::UpdateModel(std::string_view id, std::string_view model) {
  Model updated;
  base::Error err = Mutate([&](File& file) -> base::Error {
    auto it = std::find_if(file.models.begin(), file.models.end(),
                           [&](const Model& m) { return m.id == id; });
    if (it == file.models.end()) return ErrModelNotFound;
    for (const Model& m : file.models) {
      // Skipping the row being renamed lets a model be set to its current name.
      if (&m != &*it && m.agent == it->agent && m.model == model) {
        return base::Errorf("%w: %s already offers %q", ErrModelDuplicate, it->agent, model);
      }
    }
    it->model = model;
    updated = *it;
    return {};
  });
  if (err) return err;
  return updated;
}

base::Error Store::DeleteModel(std::string_view id) {
  return Mutate([&](File& file) -> base::Error {
    auto it = std::find_if(file.models.begin(), file.models.end(),
                           [&](const Model& m) { return m.id == id; });
    // An id that is not found returns the bare ErrModelNotFound.
    if (it == file.models.end()) return ErrModelNotFound;
    file.models.erase(it);
    return {};
  });
}

}  // namespace tv::agentcatalog
