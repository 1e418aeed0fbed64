#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "provider/zorvane/sandboxschema/sandboxschema.h"
#include "provider/zorvane/zorvane.h"

// What a session is launched with: the option schema offered for a tool
// profile (the agent's settings and the sandbox group), the launch options
// built from a chosen configuration, and the models a container offers.
namespace tv::provider::zorvane {

// The sandbox group offered when the tool does not report its settings.
extern const char kUnavailableSandboxSchema[];

// The limit of one model listing inside a container.
inline constexpr base::Duration kModelListTimeout = std::chrono::seconds(5);

// WithSandbox adds group as the property "zorvane" of schema; the schema
// unchanged when it cannot take it.
std::string WithSandbox(std::string_view schema, std::string_view group);
// CheckDirs refuses sandbox folders that are not directories here.
base::Error CheckDirs(const std::vector<sandboxschema::Dir>& dirs, const std::string& working_dir);
// ResolveDir reads "~" and "~/..." under the home folder and a relative
// path under working_dir.
std::string ResolveDir(std::string_view path, const std::string& working_dir);
// StrictlyInside: dir lies below root, both resolved fully, and is not root.
bool StrictlyInside(const std::string& root, const std::string& dir);
// RunningContainerFor is the first listed container of tool that runs.
std::optional<Container> RunningContainerFor(const std::vector<Container>& containers,
                                             std::string_view tool);

}  // namespace tv::provider::zorvane
