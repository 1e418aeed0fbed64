#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/executable.h"
#include "base/filepath.h"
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

// StampOf opens path without waiting on it and reads its stamp; the
// descriptor stays open for the caller to run exactly the file checked.
std::optional<std::string> StampOf(const std::string& path, base::UniqueFd& fd) {
  // O_NONBLOCK: whatever sits there, opening it must not wait.
  fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ReadStamp(fd.get());
}

}  // namespace

void HandOff(char** argv, std::string_view stamp) {
  if (argv[0] == nullptr || argv[1] == nullptr || argv[2] == nullptr ||
      std::string_view(argv[1]) != "bridge" || std::string_view(argv[2]) != "serve")
    return;
  base::Result<std::string> exe = base::Executable();
  if (!exe.ok()) return;
  base::UniqueFd fd;
  // A program of another build (one left by an update of tessavine alone)
  // might not speak to this daemon as this build does.
  if (StampOf(base::Join(base::Dir(*exe), kProgram), fd) != stamp) return;
  // The file checked is the file run; its descriptor closes on the way.
  ::fexecve(fd.get(), argv, environ);
}

std::string ProgramBeside(const std::string& exe) {
  base::UniqueFd fd;
  std::optional<std::string> own = StampOf(exe, fd);
  if (!own) return "";
  std::string path = base::Join(base::Dir(exe), kProgram);
  return StampOf(path, fd) == own ? path : "";
}

}  // namespace tv::sbridge::bridgecli
