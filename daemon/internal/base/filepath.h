#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

// Go's path/filepath for Unix paths ("/" only), working on plain strings.
// std::filesystem::path converts from the results where a caller needs one.
namespace tv::base {

// Clean returns the shortest path equal to path by lexical processing: repeated
// and trailing slashes go, "." elements go, ".." removes the element before it,
// and "/.." is "/". Clean("") is ".".
std::string Clean(std::string_view path);

// JoinList joins the non-empty parts with "/" and cleans the result; it is ""
// when every part is empty.
std::string JoinList(std::initializer_list<std::string_view> parts);

// Join is Go's filepath.Join: Join("a", "", "../b") is "b", Join() is "".
template <typename... Parts>
requires(std::convertible_to<const Parts&, std::string_view>&&...) std::string
    Join(const Parts&... parts) {
  return JoinList({std::string_view(parts)...});
}

// Rel returns a relative path that names target when joined to base, by
// lexical processing only. It fails when one is absolute and the other is not,
// or when base would need a ".." that cannot be undone.
Result<std::string> Rel(std::string_view base, std::string_view target);

// Base is the last element, trailing slashes removed: Base("") is ".",
// Base("/") is "/".
std::string Base(std::string_view path);
// Dir is everything but the last element, cleaned: Dir("a") is ".".
std::string Dir(std::string_view path);
// Ext is the suffix from the final "." in the last element, or "".
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
// Split cuts after the final slash: {dir, file}, with dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);
// Abs is path cleaned, made absolute against the working directory; it fails
// only when the working directory cannot be found.
Result<std::string> Abs(std::string_view path);
// RealPath makes path absolute and resolves the symbolic links of its longest
// existing leading part; the rest, which does not exist yet, is kept as is.
std::string RealPath(std::string_view path);

}  // namespace tv::base
