// File paths and PATH-like lists. Paths join with '/' and lists with ':'
// here, where the library's Windows heritage used '\' and ';'.
#ifndef DZ_PLATFORM_PATH_H
#define DZ_PLATFORM_PATH_H

#include <string>
#include <string_view>
#include <vector>

namespace dz::platform {

inline constexpr char kPathSeparator = '/';
inline constexpr char kPathListSeparator = ':';

// dir + '/' + name; no separator is doubled, and an empty dir gives name.
std::string path_join(std::string_view dir, std::string_view name);

bool path_is_absolute(std::string_view path);

// The final component of a path (all of it when there is no '/').
std::string_view path_basename(std::string_view path);

// Replaces what follows the last '.' of the final component, dot included,
// with ending (which brings its own dot); a component without a dot gets
// ending appended. Dots in directory names are never touched.
std::string path_replace_ending(std::string_view path, std::string_view ending);

// Splits a list at sep; empty elements are kept, so callers see them.
std::vector<std::string> path_list_split(std::string_view list, char sep);

// True when element is one of the sep-delimited elements of list.
bool path_list_contains(std::string_view list, char sep, std::string_view element);

}  // namespace dz::platform

#endif
