// File paths and PATH-like lists.
#include "platform/path.h"

namespace dz::platform {

// Works on the text of paths and lists alone, without touching the file system. Joining adds a
// separator when neither side has one and drops one when both do, so "/a/" and "/b" give "/a/b";
// an empty directory gives the name unchanged.
std::string path_join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  bool dir_ends = out.back() == kPathSeparator;
  bool name_starts = !name.empty() && name.front() == kPathSeparator;
  if (dir_ends && name_starts)
    name.remove_prefix(1);
  else if (!dir_ends && !name_starts)
    out.push_back(kPathSeparator);
  out.append(name);
  return out;
}

bool path_is_absolute(std::string_view path) {
  return !path.empty() && path.front() == kPathSeparator;
}

std::string_view path_basename(std::string_view path) {
  size_t slash = path.rfind(kPathSeparator);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string path_replace_ending(std::string_view path, std::string_view ending) {
  size_t base = path.size() - path_basename(path).size();
  size_t dot = path.rfind('.');
  // A dot before the file name belongs to a directory. In "/a.d/lib" the dot is at 2 and the name
  // starts at 5, so the ending is appended, not swapped in.
  size_t cut = (dot == std::string_view::npos || dot < base) ? path.size() : dot;
  std::string out(path.substr(0, cut));
  out.append(ending);
  return out;
}

std::vector<std::string> path_list_split(std::string_view list, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(sep, start);
    if (end == std::string_view::npos) {
      // Empty elements are kept: "a::b" split at ':' gives three, and an empty list gives one
      // empty element.
      out.emplace_back(list.substr(start));
      return out;
    }
    out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
}

bool path_list_contains(std::string_view list, char sep, std::string_view element) {
  size_t start = 0;
  for (;;) {
    size_t end = list.find(sep, start);
    // Compares whole elements in place, by the same splitting rules as path_list_split, so "/usr"
    // is not found in "/usr/bin".
    std::string_view item = list.substr(start, end == std::string_view::npos ? list.npos : end - start);
    if (item == element) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace dz::platform
