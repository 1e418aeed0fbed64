/*
 * Builds small ELF images in memory and checks ReadStamp against them: where the stamp note sits,
 * how it is padded, and which damaged or foreign headers must give no stamp. StampOf writes each
 * image to a memfd, so ReadStamp reads it through a real descriptor.
 */
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "sbridge/bridgecli/bridgecli.h"

namespace tv::sbridge::bridgecli {
namespace {

// Elf is a file of an ELF header, its program headers and one note segment.
struct Elf {
  ElfW(Ehdr) eh{};
  ElfW(Phdr) note{};
  std::string notes;

  Elf() {
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_phoff = sizeof eh;
    eh.e_phentsize = sizeof note;
    eh.e_phnum = 1;
    note.p_type = PT_NOTE;
    // The notes start right after the two headers, 64 + 56 = 120 bytes in.
    note.p_offset = sizeof eh + sizeof note;
    note.p_align = 4;
  }
  // Add appends a note with the sizes given, its fields padded to align.
  Elf& Add(std::string_view name, uint32_t type, std::string_view desc, size_t align = 4,
           std::optional<uint32_t> name_size = {}, std::optional<uint32_t> desc_size = {}) {
    // name_size and desc_size let a case write header sizes that disagree with the bytes that
    // follow.
    ElfW(Nhdr) h{name_size.value_or(name.size()), desc_size.value_or(desc.size()), type};
    notes.append(reinterpret_cast<const char*>(&h), sizeof h);
    auto pad = [&] { notes.append((align - notes.size() % align) % align, '\0'); };
    notes.append(name);
    pad();
    notes.append(desc);
    pad();
    return *this;
  }
  std::string Bytes() const {
    ElfW(Phdr) ph = note;
    ph.p_filesz = notes.size();
    return std::string(reinterpret_cast<const char*>(&eh), sizeof eh) +
           std::string(reinterpret_cast<const char*>(&ph), sizeof ph) + notes;
  }
};

constexpr std::string_view kName{"Tessavine\0", 10};

std::optional<std::string> StampOf(std::string_view bytes) {
  base::UniqueFd fd(::memfd_create("elf", MFD_CLOEXEC));
  // These are EXPECT rather than ASSERT checks because gtest's ASSERT macros only work in
  // functions returning void.
  EXPECT_TRUE(fd);
  EXPECT_FALSE(base::WriteAll(fd.get(), bytes));
  return ReadStamp(fd.get());
}

TEST(ReadStampTest, FindsOnlyAWholeStampNote) {
  Elf aligned8;
  aligned8.note.p_align = 8;
  Elf mixed;
  // mixed pads its notes to 4 inside a segment aligned to 8. The GNU note takes 12 + 4 + 20 = 36
  // bytes, so the stamp starts at byte 36, a 4-byte but not 8-byte boundary, which StampIn's
  // 4-byte scan still tries.
  mixed.note.p_align = 8;
  Elf too_many_headers;
  too_many_headers.eh.e_phnum = 65;
  Elf not_elf;
  not_elf.eh.e_ident[1] = 'X';
  // In "a cut segment" the file ends 20 bytes into a 36-byte note segment, after the 64-byte
  // header and the 56-byte program header. The note read comes up short and is skipped.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {"the stamp", Elf().Add(kName, 1, "1.2.3 abc").Bytes(), "1.2.3 abc"},
      {"after another note",
       Elf().Add({"GNU\0", 4}, 3, "0123456789abcdef0123").Add(kName, 1, "v c").Bytes(), "v c"},
      {"in a segment aligned to 8", aligned8.Add({"GNU\0", 4}, 5, "abc", 8).Add(kName, 1, "v", 8).Bytes(),
       "v"},
      {"among notes aligned to 4 in a segment aligned to 8",
       mixed.Add({"GNU\0", 4}, 3, "0123456789abcdef0123").Add(kName, 1, "v c").Bytes(), "v c"},
      {"another type", Elf().Add(kName, 2, "v").Bytes(), std::nullopt},
      {"a name without its NUL", Elf().Add("Tessavine", 1, "v").Bytes(), std::nullopt},
      {"a description past the segment", Elf().Add(kName, 1, "v", 4, {}, 4096).Bytes(),
       std::nullopt},
      {"a name size that wraps", Elf().Add(kName, 1, "v", 4, 0xfffffffe).Bytes(), std::nullopt},
      {"a cut segment", Elf().Add(kName, 1, "1.2.3 abc").Bytes().substr(0, 64 + 56 + 20),
       std::nullopt},
      {"too many program headers", too_many_headers.Add(kName, 1, "v").Bytes(), std::nullopt},
      {"no ELF", not_elf.Add(kName, 1, "v").Bytes(), std::nullopt},
      {"an empty file", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StampOf(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace tv::sbridge::bridgecli
