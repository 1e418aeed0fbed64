#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tv::persist {

// GroupCommit writes a file whose content is always a whole state. An owner
// stages the new content under its own lock (cheap) and commits once that
// lock is let go, so the disk holds up neither readers nor other changes. A
// commit returns when content at least as new as its own is written: one
// write covers every change staged before it, and no write of older content
// ever follows a newer one.
//
// Lock order: the owner's lock, then the write lock, then the staging lock.
// write runs under the write lock only, one call at a time, and is given the
// generation of the content it writes.
template <typename T>
class GroupCommit {
 public:
  using WriteFunc = std::function<base::Error(const T& content, uint64_t gen)>;

  explicit GroupCommit(WriteFunc write) : write_(std::move(write)) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Stage makes content the newest and returns its generation (never 0).
  uint64_t Stage(T content) {
    std::lock_guard lock(mu_);
    staged_ = std::move(content);
    return ++staged_gen_;
  }

  // Commit returns once generation gen or a newer one is written: nothing
  // when that write succeeded, otherwise its error. 0 commits nothing.
  base::Error Commit(uint64_t gen) {
    if (gen == 0) return {};
    std::lock_guard write_lock(write_mu_);
    std::optional<T> content;
    uint64_t taking = 0;
    {
      std::lock_guard lock(mu_);
      if (written_ok_ >= gen) return {};
      if (written_ >= gen) return written_err_;
      content = std::exchange(staged_, std::nullopt);
      taking = staged_gen_;
    }
    // Writes run one at a time and each takes what was staged last, so the
    // generation staged after a writer's looked is still there for the next.
    base::Error err = write_(*content, taking);
    std::lock_guard lock(mu_);
    written_ = taking;
    written_err_ = err;
    if (!err) written_ok_ = taking;
    return err;
  }

 private:
  const WriteFunc write_;
  std::mutex write_mu_;  // held across a write
  std::mutex mu_;
  std::optional<T> staged_;  // guarded by mu_: taken by the next write
  uint64_t staged_gen_ = 0;  // guarded by mu_
  uint64_t written_ = 0;     // guarded by mu_: newest generation a write took
  uint64_t written_ok_ = 0;  // guarded by mu_: newest generation written
  base::Error written_err_;  // guarded by mu_: of the write that took written_
};

}  // namespace tv::persist
