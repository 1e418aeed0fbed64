/*
 * Builds the provider's two structured error kinds and reads them back out of an error chain. The
 * constructors fill a node and hand it to base::Error. FieldErrors and BusySessions use base::As
 * to find the first such node, so callers can wrap these errors with context and still reach the
 * fields or sessions.
 */
#include "provider/errors.h"

#include <utility>

#include "base/format.h"
#include "base/unicode.h"

namespace tv::provider {

base::Error NewValidationError(std::string message, std::optional<FieldMap> fields,
                               base::Error err) {
  auto node = std::make_shared<ValidationError>();
  node->message = std::move(message);
  node->fields = std::move(fields);
  if (err) node->causes.push_back(err.shared_node());
  node->err = std::move(err);
  return base::Error(std::move(node));
}

base::Error NewBusyError(std::vector<BusySession> sessions) {
  auto node = std::make_shared<BusyError>();
  // The sentinel is always a cause, even with no sessions, so base::Is(err, ErrWorkstreamBusy)
  // holds for every BusyError.
  node->causes.push_back(ErrWorkstreamBusy.shared_node());
  if (sessions.empty()) {
    node->message = ErrWorkstreamBusy.message();
  } else {
    std::string listed;
    for (const BusySession& s : sessions) {
      if (!listed.empty()) listed += ", ";
      // A title counts as blank after trimming, but a kept title is quoted as stored, blanks
      // included.
      const std::string& name = base::TrimSpace(s.title).empty() ? s.id : s.title;
      listed += base::Sprintf("%q (%s)", name, s.state.value());
    }
    const bool one = sessions.size() == 1;
    const std::string count =
        one ? std::string("a session is") : base::Sprintf("%d sessions are", sessions.size());
    node->message = base::Sprintf(
        "cannot remove the workstream while %s still busy: %s \u2014 remove with force to stop %s "
        "and delete anyway",
        count, listed, one ? "it" : "them");
  }
  node->sessions = std::move(sessions);
  return base::Error(std::move(node));
}

base::Error UnsupportedOpenMode(std::string_view mode) {
  return base::Error::Wrap(base::Sprintf("unsupported open mode %q", mode), ErrUnknownOpenMode);
}

std::optional<FieldMap> FieldErrors(const base::Error& err) {
  const ValidationError* v = base::As<ValidationError>(err);
  if (v == nullptr) return std::nullopt;
  return v->fields;
}

std::vector<BusySession> BusySessions(const base::Error& err) {
  const BusyError* b = base::As<BusyError>(err);
  if (b == nullptr) return {};
  return b->sessions;
}

}  // namespace tv::provider
