#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsonutil.h"
#include "domain/domain.h"
#include "provider/contract.h"

// Helpers the Service's session files share; not for other packages.
namespace tv::provider {

// AbsentConfig: the configuration, trimmed of white space, is empty or "null".
bool AbsentConfig(const base::RawJson& config);

// ValidateAgainstOption checks config against the schema of the first option
// with option_id and a schema; no such option passes (the provider judges).
// Without an option ID only an absent config or {} passes.
base::Error ValidateAgainstOption(const std::vector<SessionSchemaOption>& options,
                                  std::string_view option_id, const base::RawJson& config);

// FindSession is the first session of the workstream with the ID.
std::optional<domain::Session> FindSession(const domain::Workstream& workstream,
                                           std::string_view session_id);

}  // namespace tv::provider
