#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/format.h"

// Package base is the toolkit every other package builds on: errors as
// values, printf-style formatting, contexts, queues, processes, JSON, paths,
// Unicode text, crypto helpers and flag parsing.
namespace tv::base {

// Error is an immutable value, cheap to copy; the empty Error means success.
class [[nodiscard]] Error {
 public:
  // One link of a chain; typed errors derive from it.
  struct Node {
    virtual ~Node() = default;
    std::string message;                              // the whole text, context included
    std::vector<std::shared_ptr<const Node>> causes;  // what this error wraps
  };

  Error() = default;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  // New makes a fresh error; two calls with the same text are distinct errors.
  static Error New(std::string message);
  // Wrap makes an error with the given text that wraps cause (when non-empty).
  static Error Wrap(std::string message, const Error& cause);
  static Error Wrap(std::string message, const std::vector<Error>& causes);

  explicit operator bool() const { return node_ != nullptr; }
  // The text of the error; "" for success.
  const std::string& message() const;
  const Node* node() const { return node_.get(); }
  const std::shared_ptr<const Node>& shared_node() const { return node_; }

 private:
  std::shared_ptr<const Node> node_;
};

// Join combines errs: nothing when every err is empty; else an error
// whose text is the non-empty errors' texts on separate lines and whose
// causes are those errors, so Is and As find each of them.
Error Join(const std::vector<Error>& errs);

// "<nil>" for success, else the message.
std::ostream& operator<<(std::ostream& os, const Error& err);

// Is reports whether target is err or anything err wraps, at any depth. It
// compares identity, never text.
bool Is(const Error& err, const Error& target);

// As finds the first node of type T in err's chain (depth first, causes in
// order), or null. The pointer lives as long as err does.
template <typename T>
const T* As(const Error& err) {
  static_assert(std::is_base_of_v<Error::Node, T>);
  std::vector<const Error::Node*> stack;
  if (err.node() != nullptr) stack.push_back(err.node());
  while (!stack.empty()) {
    const Error::Node* n = stack.back();
    stack.pop_back();
    if (const T* t = dynamic_cast<const T*>(n)) return t;
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return nullptr;
}

// Errorf formats as Sprintf does; every non-empty Error given for %w becomes a
// cause. Errors printed with any other verb contribute their text only.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<Error> causes;
  const std::vector<size_t> wrapped = WrappedArgs(format);
  size_t index = 0;
  size_t w = 0;  // wrapped is ascending
  [[maybe_unused]] auto take = [&](const auto& arg) {
    if constexpr (std::is_same_v<std::decay_t<decltype(arg)>, Error>) {
      while (w < wrapped.size() && wrapped[w] < index) ++w;
      if (arg && w < wrapped.size() && wrapped[w] == index) causes.push_back(arg);
    }
    ++index;
  };
  (take(args), ...);
  return Error::Wrap(Sprintf(format, args...), causes);
}

// Sentinels for the file-system conditions callers branch on; ErrnoError
// maps the matching errno values to them.
inline const Error ErrNotExist = Error::New("file does not exist");
inline const Error ErrExist = Error::New("file already exists");
inline const Error ErrPermission = Error::New("permission denied");
inline const Error ErrClosed = Error::New("file already closed");
inline const Error ErrInvalid = Error::New("invalid argument");

// SystemError carries the errno value of a failed system call.
struct SystemError : Error::Node {
  int errnum = 0;
};

// ErrnoError turns an errno value into an Error whose text is strerror's with
// a lower-case first letter ("no such file or directory") and that Is() the
// matching sentinel above.
Error ErrnoError(int errnum);

// PathError reads "op path: cause" and wraps cause.
Error PathError(std::string_view op, std::string_view path, const Error& cause);

// Errno returns the errno value in err's chain, or 0.
int Errno(const Error& err);

}  // namespace tv::base
