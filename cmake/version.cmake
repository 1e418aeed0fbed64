# Writes OUT with the build strings. TV_VERSION and TV_CHANNEL set a release;
# otherwise the version is "0.0.0-g" and the short revision. TV_COMMIT, when
# given, stands for the checkout's revision.
if(TV_COMMIT)
  set(commit ${TV_COMMIT})
else()
  execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(commit "")
  endif()
endif()
if(TV_VERSION)
  set(version ${TV_VERSION})
elseif(commit)
  string(SUBSTRING ${commit} 0 7 short)
  set(version "0.0.0-g${short}")
else()
  set(version "0.0.0-dev")
endif()
# The stamp is also written as an ELF note (name "Tessavine", type 1), padded
# to four bytes as notes are.
set(stamp "${version} ${commit}")
string(LENGTH "${stamp}" stamp_size)
math(EXPR stamp_padded "(${stamp_size} + 4) / 4 * 4")
set(text "#include <cstdint>

#include \"version.h\"

namespace tv::build {
const char* const kVersion = \"${version}\";
const char* const kCommit = \"${commit}\";
const char* const kChannel = \"${TV_CHANNEL}\";
const char* const kStamp = \"${stamp}\";

namespace {
struct Note {
  uint32_t name_size, desc_size, type;
  char name[12];
  char desc[${stamp_padded}];
};
[[gnu::section(\".note.tessavine\"), gnu::used]] alignas(4) const Note kStampNote = {
    10, ${stamp_size}, 1, \"Tessavine\", \"${stamp}\"};
}  // namespace
}  // namespace tv::build
")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
