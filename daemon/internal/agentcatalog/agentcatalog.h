#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentmodel/agentmodel.h"
#include "agentspec/agentspec.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

// Package agentcatalog keeps the catalog of agent programs the daemon can
// run, their launch settings and the models catalogued per agent, in
// agents.json.
namespace tv::agentcatalog {

// Model is one catalogued model of one agent.
struct Model {
  std::string id;     // unique among model entries
  std::string agent;  // the agent that offers it
  std::string model;  // the name passed to the program

  bool operator==(const Model&) const = default;
};

inline constexpr int kSchemaVersion = 1;

// File is the whole catalog.
struct File {
  int64_t schema_version = 0;  // any JSON integer a 64-bit int holds
  std::vector<agentspec::Agent> agents;  // catalog order
  std::vector<Model> models;             // file order

  bool operator==(const File&) const = default;
};

inline const base::Error ErrNotFound = base::Error::New("agent description not found");
inline const base::Error ErrDuplicate = base::Error::New("that agent or setting already exists");
inline const base::Error ErrUnknownAgent = base::Error::New("no such agent");
inline const base::Error ErrInvalid = base::Error::New("invalid agent setting");
inline const base::Error ErrModelNotFound = base::Error::New("agent model not found");
inline const base::Error ErrModelDuplicate =
    base::Error::New("that model is already offered for this agent");

// Defaults is the catalog the system ships with: twenty agents, the settings
// of six of them and nine catalogued models. Each call builds a new value.
File Defaults();

// The file's JSON: two-space indented, with a final newline.
std::string Encode(const File& file);
// Decode reads a catalog file strictly: a key the records do not have, at any
// level, a value of the wrong type or data after the one object fails.
base::Result<File> Decode(std::string_view text);

// ValidateAgent and ValidateSetting check one record alone; ValidateFile the
// whole catalog, uniqueness included. Failures wrap the sentinels above.
base::Error ValidateAgent(const agentspec::Agent& agent);
base::Error ValidateSetting(const agentspec::Setting& setting);
base::Error ValidateFile(const File& file);

// Store holds the catalog behind one mutex. Every mutation is validated,
// written to the file (when the store has one) and only then made visible;
// readers get deep copies.
class Store final : public agentspec::Source, public agentmodel::Catalog {
 public:
  // Load opens the catalog file, writing the built-in catalog there when it
  // does not exist. An existing file is never repaired or rewritten.
  static base::Result<std::unique_ptr<Store>> Load(const std::filesystem::path& path);
  // NewMemory keeps file in memory only; mutations are never written.
  static std::unique_ptr<Store> NewMemory(File file);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Readers.
  std::vector<agentspec::Agent> Agents() const override;
  std::optional<agentspec::Agent> Agent(std::string_view id) const override;
  base::Result<agentspec::Agent> AgentByID(std::string_view id) const;
  base::Result<agentspec::Setting> SettingByID(std::string_view id) const;
  std::vector<std::string> Models(std::string_view agent) const override;
  // All entries, stably sorted by agent.
  std::vector<Model> ListModels() const;
  // The agent's entries in file order; empty for an unknown agent.
  std::vector<Model> ListModelsFor(std::string_view agent) const;

  // Mutations. On any error the catalog and the file stay as they were.
  base::Error InsertAgent(const agentspec::Agent& agent);
  base::Error UpdateAgent(const agentspec::Agent& agent);
  base::Error DeleteAgent(std::string_view id);
  base::Error InsertSetting(const agentspec::Setting& setting);
  base::Error UpdateSetting(const agentspec::Setting& setting);
  base::Error DeleteSetting(std::string_view id);
  base::Error InsertModel(const Model& entry);
  base::Result<Model> UpdateModel(std::string_view id, std::string_view model);
  base::Error DeleteModel(std::string_view id);

 private:
  Store(std::filesystem::path path, File file);

  template <typename Change>
  base::Error Mutate(Change change);
  base::Error Save(const File& file) const;

  mutable std::mutex mu_;
  const std::filesystem::path path_;  // empty for a memory store
  File file_;                         // guarded by mu_; always normalised
};

}  // namespace tv::agentcatalog
