/*
 * Builds errors as trees of immutable nodes shared by pointer. New makes a leaf, Wrap and Join add
 * a node over their causes, and ErrnoError and PathError make typed nodes. Is walks a tree depth
 * first and matches by node address, so a wrapped sentinel is found at any depth.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/unicode.h"

namespace tv::base {

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Wrap(std::string message, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  // Empty causes are left out, so no cause pointer is null and Is and As can follow each one.
  if (cause) node->causes.push_back(cause.node_);
  return Error(std::move(node));
}

Error Error::Wrap(std::string message, const std::vector<Error>& causes) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  for (const Error& c : causes) {
    if (c) node->causes.push_back(c.node_);
  }
  return Error(std::move(node));
}

Error Join(const std::vector<Error>& errs) {
  std::string text;
  size_t count = 0;
  for (const Error& e : errs) {
    if (!e) continue;
    // The newline goes only between non-empty errors: {a, empty, b} gives "first\nsecond...".
    if (count++ > 0) text += '\n';
    text += e.message();
  }
  if (count == 0) return Error();
  return Error::Wrap(std::move(text), errs);
}

const std::string& Error::message() const {
  // A static empty string lets an empty Error return a reference that stays valid.
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

std::ostream& operator<<(std::ostream& os, const Error& err) {
  return os << (err ? err.message() : std::string("<nil>"));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err.
  if (!target) return !err;
  std::vector<const Error::Node*> stack;
  if (err.node() != nullptr) stack.push_back(err.node());
  while (!stack.empty()) {
    const Error::Node* n = stack.back();
    stack.pop_back();
    if (n == target.node()) return true;
    for (const auto& c : n->causes) stack.push_back(c.get());
  }
  return false;
}

namespace {

struct PathErrorNode : Error::Node {};

}  // namespace

Error ErrnoError(int errnum) {
  auto node = std::make_shared<SystemError>();
  node->errnum = errnum;
  char buf[256];
  // GNU strerror_r returns the text; messages start in lower case.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) {
    // Only the first letter is lowered: "No such file or directory" becomes "no such file or
    // directory".
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  node->message = std::move(text);
  const Error* sentinel = nullptr;
  switch (errnum) {
    case ENOENT:
      sentinel = &ErrNotExist;
      break;
    case EEXIST:
    case ENOTEMPTY:
      sentinel = &ErrExist;
      break;
    case EACCES:
    case EPERM:
      sentinel = &ErrPermission;
      break;
    case EBADF:
      sentinel = &ErrClosed;
      break;
    case EINVAL:
      sentinel = &ErrInvalid;
      break;
    default:
      break;
  }
  // The sentinel becomes a cause, so Is(err, ErrNotExist) holds for ENOENT; values without a
  // mapping, such as ECONNREFUSED, wrap nothing.
  if (sentinel != nullptr) node->causes.push_back(sentinel->shared_node());
  return Error(std::move(node));
}

Error PathError(std::string_view op, std::string_view path, const Error& cause) {
  auto node = std::make_shared<PathErrorNode>();
  node->message = std::string(op) + " " + std::string(path) + ": " + cause.message();
  if (cause) node->causes.push_back(cause.shared_node());
  return Error(std::move(node));
}

int Errno(const Error& err) {
  // As searches the whole chain, so the errno is found even under a PathError or Errorf wrapper.
  const SystemError* sys = As<SystemError>(err);
  return sys == nullptr ? 0 : sys->errnum;
}

}  // namespace tv::base
