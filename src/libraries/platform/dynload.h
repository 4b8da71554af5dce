// Loading shared libraries by the names the library uses for its Windows
// modules: a ".dll" ending becomes ".so"; a name holding '/' is opened as it
// is; a bare name is looked for in each absolute directory of PATH, in order,
// and then through dlopen's own search.
#ifndef DZ_PLATFORM_DYNLOAD_H
#define DZ_PLATFORM_DYNLOAD_H

#include <string>
#include <string_view>

namespace dz::platform {

// name with a final ".dll" (any case) replaced by ".so".
std::string dynload_file_name(std::string_view name);

// dlopen(RTLD_NOW | RTLD_LOCAL) after the name mapping above. Null on failure,
// with the reason in *error when error is not null.
void *dynload_open(const char *name, std::string *error);

// dlsym; null when the symbol is missing, with the reason in *error.
void *dynload_symbol(void *handle, const char *symbol, std::string *error);

// dlclose; 0, or -1 with the reason in *error.
int dynload_close(void *handle, std::string *error);

}  // namespace dz::platform

#endif
