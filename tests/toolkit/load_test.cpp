// The toolkit libraries load the way the LDAP library loads them: each by
// its full path from one directory, in the order sys, cms, main, ocz, with
// RTLD_NOW | RTLD_LOCAL, and the 18 operations resolve by name.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_paths.h"

namespace dz::test {
namespace {

// DZ_TOOLKIT_DIR (an install's library directory) or the build's.
std::filesystem::path toolkit_dir() {
  const char* d = std::getenv("DZ_TOOLKIT_DIR");
  return d && *d ? std::filesystem::path(d) : binary_dir() / "toolkit";
}

TEST(ToolkitLoad, LibrariesLoadInOrderAndResolveEveryOperation) {
  std::vector<void*> handles;
  for (const char* name : {"libzek8sys_64.so", "libzek8cms_64.so", "libzek8ssl_64.so", "libzek8oczs_64.so"}) {
    std::string path = (toolkit_dir() / name).string();
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << path << ": " << dlerror();
    handles.push_back(h);
  }
  void* main = handles[2];
  for (const char* op : {"zek_environment_open", "zek_environment_close", "zek_environment_init",
                         "zek_secure_soc_open", "zek_secure_soc_init", "zek_secure_soc_close", "zek_secure_soc_read",
                         "zek_secure_soc_write", "zek_attribute_set_buffer", "zek_attribute_get_buffer",
                         "zek_attribute_set_callback", "zek_attribute_get_cert_info",
                         "zek_attribute_set_numeric_value", "zek_attribute_get_numeric_value",
                         "zek_attribute_set_enum", "zek_attribute_get_enum", "zek_strerror",
                         "zek_get_cert_by_label"}) {
    EXPECT_NE(dlsym(main, op), nullptr) << op;
  }
  // Only the operations are exported: no OpenSSL or C++ internals.
  EXPECT_EQ(dlsym(main, "_ZN3zek15environment_initERNS_11EnvironmentE"), nullptr);
  using open_fn = int (*)(void**);
  using strerror_fn = const char* (*)(int);
  auto env_open = reinterpret_cast<open_fn>(dlsym(main, "zek_environment_open"));
  auto env_close = reinterpret_cast<open_fn>(dlsym(main, "zek_environment_close"));
  auto text = reinterpret_cast<strerror_fn>(dlsym(main, "zek_strerror"));
  ASSERT_TRUE(env_open && env_close && text);
  void* env = nullptr;
  ASSERT_EQ(env_open(&env), 0);
  EXPECT_EQ(env_close(&env), 0);
  EXPECT_STREQ(text(406), "The connection was closed by the peer");
  EXPECT_STRNE(text(104), "Unknown toolkit status");  // through the key database library
  for (auto it = handles.rbegin(); it != handles.rend(); ++it) dlclose(*it);
}

}  // namespace
}  // namespace dz::test
