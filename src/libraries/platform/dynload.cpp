// Loading shared libraries by their Windows module names.
#include "platform/dynload.h"

#include <dlfcn.h>
#include <optional>
#include <strings.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/path.h"

namespace dz::platform {
namespace {

constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;

void set_error(std::string *error, const char *text) {
  if (error != nullptr) *error = text != nullptr ? text : "unknown dynamic loader error";
}

// Tries each absolute PATH directory that holds the file. Relative entries
// are passed over: they would make the result depend on the working
// directory. Null when none of them gave a library.
void *open_from_path(const std::string &file, std::string *error, bool &tried) {
  std::optional<std::string> path = env_get("PATH");
  if (!path) return nullptr;
  for (const std::string &dir : path_list_split(*path, kPathListSeparator)) {
    if (!path_is_absolute(dir)) continue;
    std::string candidate = path_join(dir, file);
    if (::access(candidate.c_str(), F_OK) != 0) continue;
    if (void *h = ::dlopen(candidate.c_str(), kOpenFlags)) return h;
    // Remember why a file that exists could not be loaded: it explains the
    // failure better than the last search's "not found".
    set_error(error, ::dlerror());
    tried = true;
  }
  return nullptr;
}

}  // namespace

std::string dynload_file_name(std::string_view name) {
  constexpr std::string_view dll = ".dll";
  if (name.size() >= dll.size() &&
      ::strncasecmp(name.data() + name.size() - dll.size(), dll.data(), dll.size()) == 0) {
    std::string out(name.substr(0, name.size() - dll.size()));
    out.append(".so");
    return out;
  }
  return std::string(name);
}

void *dynload_open(const char *name, std::string *error) {
  if (name == nullptr || *name == '\0') {
    set_error(error, "no library name given");
    return nullptr;
  }
  std::string file = dynload_file_name(name);
  if (file.find(kPathSeparator) != std::string::npos) {
    void *h = ::dlopen(file.c_str(), kOpenFlags);
    if (h == nullptr) set_error(error, ::dlerror());
    return h;
  }
  bool tried = false;
  if (void *h = open_from_path(file, error, tried)) return h;
  void *h = ::dlopen(file.c_str(), kOpenFlags);
  if (h == nullptr) {
    const char *why = ::dlerror();
    if (!tried) set_error(error, why);
  }
  return h;
}

void *dynload_symbol(void *handle, const char *symbol, std::string *error) {
  if (handle == nullptr || symbol == nullptr) {
    set_error(error, "no library or symbol name given");
    return nullptr;
  }
  ::dlerror();
  void *address = ::dlsym(handle, symbol);
  if (address == nullptr) set_error(error, ::dlerror());
  return address;
}

int dynload_close(void *handle, std::string *error) {
  if (handle == nullptr) {
    set_error(error, "no library given");
    return -1;
  }
  if (::dlclose(handle) != 0) {
    set_error(error, ::dlerror());
    return -1;
  }
  return 0;
}

}  // namespace dz::platform
