#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/contract.h"
#include "provider/errors.h"

// Test helpers of package provider.
namespace tv::provider::testing {

// StubSessionProvider answers every call of a session provider with nothing
// or a refusal: tests derive from it and override what they script.
class StubSessionProvider : public SessionProvider {
 public:
  explicit StubSessionProvider(std::string id) : id_(std::move(id)) {}
  base::Result<bool> Available(const base::Context&) override { return true; }
  provider::Capabilities Capabilities() const override { return {}; }
  base::Result<domain::Session> CreateSession(const base::Context&,
                                              const CreateSessionRequest&) override {
    return ErrCapabilityUnsupported;
  }
  base::Result<std::vector<DiscoveredSession>> DiscoverSessions(const base::Context&,
                                                                const ProjectRef&) override {
    return std::vector<DiscoveredSession>{};
  }
  std::string ID() const override { return id_; }
  std::string Label() const override { return id_; }
  base::Result<OpenResult> Open(const base::Context&, const SessionRef&,
                                std::string_view) override {
    return ErrUnknownOpenMode;
  }
  base::Error RemoveSession(const base::Context&, const SessionRef&) override { return {}; }
  base::Result<std::vector<SessionSchemaOption>> SessionSchemas(const base::Context&,
                                                                const WorkstreamRef&) override {
    return std::vector<SessionSchemaOption>{};
  }
  base::Result<domain::Session> SessionState(const base::Context&, const SessionRef&) override {
    return ErrSessionNotFound;
  }

 protected:
  const std::string id_;
};

}  // namespace tv::provider::testing
