#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/executable.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/fs.h"
#include "sbridge/bridgecli/bridgecli.h"

namespace tv::sbridge::bridgecli {

namespace {

constexpr std::string_view kNoteName{"Tessavine\0", 10};
constexpr uint32_t kNoteType = 1;
// Bounds on what is read: the stamp sits in the file's first page.
constexpr size_t kMostHeaders = 64;
constexpr size_t kMostNoteBytes = 4096;

bool ReadAt(int fd, void* buf, size_t size, uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return ::pread(fd, buf, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// StampIn finds the stamp note in one note segment. It looks at every
// four-byte boundary rather than walk note by note: linkers put notes of
// four- and eight-byte alignment in one segment of the larger alignment.
std::optional<std::string> StampIn(std::string_view notes) {
  constexpr size_t kHead = sizeof(ElfW(Nhdr)) + 12;  // the name, padded
  for (size_t at = 0; notes.size() - at >= kHead; at += 4) {
    ElfW(Nhdr) h;
    std::memcpy(&h, notes.data() + at, sizeof h);
    if (h.n_namesz != kNoteName.size() || h.n_type != kNoteType ||
        notes.substr(at + sizeof h, kNoteName.size()) != kNoteName)
      continue;
    if (h.n_descsz > notes.size() - at - kHead) return std::nullopt;
    return std::string(notes.substr(at + kHead, h.n_descsz));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadStamp(int fd) {
  ElfW(Ehdr) eh;
  if (!ReadAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != (__ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32) || eh.e_phentsize != sizeof(ElfW(Phdr)) ||
      eh.e_phnum > kMostHeaders)
    return std::nullopt;
  ElfW(Phdr) ph[kMostHeaders];
  if (!ReadAt(fd, ph, eh.e_phnum * sizeof(ElfW(Phdr)), eh.e_phoff)) return std::nullopt;
  for (size_t i = 0; i < eh.e_phnum; i++) {
    if (ph[i].p_type != PT_NOTE || ph[i].p_filesz > kMostNoteBytes) continue;
    std::string notes(ph[i].p_filesz, '\0');
    if (!ReadAt(fd, notes.data(), notes.size(), ph[i].p_offset)) continue;
    if (auto stamp = StampIn(notes)) return stamp;
  }
  return std::nullopt;
}

namespace {

// Safe tells a file or folder no one but the effective user and root could
// have put there or changed.
bool Safe(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string Owner(const struct stat& st) {
  return base::Sprintf("owner %d, mode %04o", st.st_uid, st.st_mode & 07777);
}

}  // namespace

base::Result<base::UniqueFd> OpenProgram(const std::string& path, std::string_view stamp) {
  // O_NONBLOCK: whatever sits there, opening it must not wait.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::PathError("open", path, base::ErrnoError(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", path, base::ErrnoError(errno));
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s: not a regular file", path);
  if ((st.st_mode & 0111) == 0) return base::Errorf("%s: not executable", path);
  if (!Safe(st)) return base::Errorf("%s (%s): %w", path, Owner(st), ErrUnsafeProgram);

  // The folder that holds the file opened, wherever a link led: the kernel
  // names it from the descriptor, and it must still hold that very file.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  std::error_code ec;
  const std::string real = std::filesystem::read_symlink(self, ec).string();
  if (ec || real.empty() || real[0] != '/') return base::Errorf("%s: its folder is unknown", path);
  const std::string folder = base::Dir(real);
  base::UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat dst, held;
  if (!dir || ::fstat(dir.get(), &dst) != 0 ||
      ::fstatat(dir.get(), base::Base(real).c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != st.st_dev || held.st_ino != st.st_ino) {
    return base::Errorf("%s: its folder %s no longer holds it", path, folder);
  }
  if (!Safe(dst)) {
    return base::Errorf("%s: folder %s (%s): %w", path, folder, Owner(dst), ErrUnsafeProgram);
  }
  // A program of another build (one left by an update of tessavine alone)
  // might not speak to this daemon as this build does.
  if (ReadStamp(fd.get()) != stamp) return base::Errorf("%s: of another build", path);
  return fd;
}

void HandOff(char** argv, std::string_view stamp) {
  if (argv[0] == nullptr || argv[1] == nullptr || argv[2] == nullptr ||
      std::string_view(argv[1]) != "bridge" || std::string_view(argv[2]) != "serve")
    return;
  base::Result<std::string> exe = base::Executable();
  if (!exe.ok()) return;
  base::Result<base::UniqueFd> fd = OpenProgram(base::Join(base::Dir(*exe), kProgram), stamp);
  if (!fd.ok()) {
    if (base::Is(fd.error(), ErrUnsafeProgram)) {
      const std::string line =
          base::Sprintf("tessavine: not running %v; serving in this process\n", fd.error());
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
    return;
  }
  // The file checked is the file run; its descriptor closes on the way.
  ::fexecve(fd->get(), argv, environ);
}

base::Result<base::UniqueFd> OpenProgramBeside(const std::string& exe) {
  base::UniqueFd own(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!own) return base::PathError("open", exe, base::ErrnoError(errno));
  std::optional<std::string> stamp = ReadStamp(own.get());
  if (!stamp) return base::Errorf("%s has no build stamp", exe);
  return OpenProgram(base::Join(base::Dir(exe), kProgram), *stamp);
}

}  // namespace tv::sbridge::bridgecli
