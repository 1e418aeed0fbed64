/*
 * Helpers for tests: a self-removing temporary folder, an isolated git environment, polling for a
 * condition, and a loopback TCP client. TempDir makes a unique folder with mkdtemp. On destruction
 * it first gives its owner full rights on every folder inside, then removes the tree. Every
 * filesystem error in the destructor goes to an error_code, so it never throws.
 */
#include "base/testing.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace tv::base {

TempDir::TempDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "tv-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in tmpl's buffer in place, so afterwards tmpl holds the created
  // folder's name.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Canonical, so tests comparing resolved paths agree with it.
  path_ = std::filesystem::canonical(tmpl, ec);
  if (ec) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made read-only must not block the removal.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The body runs before increment, so a folder is made enterable before the iterator descends
    // into it. Symlinks are skipped so nothing outside path_ changes.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void IsolateGit() {
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Test", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "test@example.com", 1);
  ::setenv("GIT_COMMITTER_NAME", "Test", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "test@example.com", 1);
  // Left over from a hook or a shell that runs the tests, these would point
  // git at another repository or add settings.
  for (const char* name :
       {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
        "GIT_CEILING_DIRECTORIES", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS"}) {
    ::unsetenv(name);
  }
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds patience) {
  for (auto until = std::chrono::steady_clock::now() + patience;
       std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition met during the final sleep, or with zero
  // patience, still counts.
  return cond();
}

int DialLoopback(int port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, so the buffer is in place when the connection is set up.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tv::base
