// A clean plug-in configuration for each test: no didizuvo.conf anywhere
// the library looks unless the test writes one, and the process-wide lists
// emptied before and after.
#ifndef DZ_TESTS_PLUGINS_PLUGIN_FIXTURE_H
#define DZ_TESTS_PLUGINS_PLUGIN_FIXTURE_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>

#include "libldap/ldap_plugin.h"
#include "test_files.h"

namespace dztest {

const std::string kPluginDir = DZ_TEST_PLUGIN_DIR;
const std::string kPluginFile = kPluginDir + "/libdzplugin.so";

class PluginConfig : public ::testing::Test {
 protected:
  PluginConfig() { ldap_plugin_config_free(); }
  ~PluginConfig() override { ldap_plugin_config_free(); }

  // Writes didizuvo.conf into conf_dir and points DIDIZUVO_CONF at it.
  void use_conf(const std::string &text) {
    dir.write("conf/didizuvo.conf", text);
    if (!conf_env_) conf_env_ = std::make_unique<ScopedEnv>("DIDIZUVO_CONF", (dir.path() / "conf").string());
  }

  TempDir dir;
  TempDir work;  // an empty working directory

 private:
  ScopedCwd cwd_{work.path()};
  ScopedEnv conf_{"DIDIZUVO_CONF", nullptr};
  ScopedEnv home_{"DIDIZUVO_ALTHOME", nullptr};
  ScopedEnv registry_{"DIDIZUVO_REGISTRY", (dir.path() / "no-registry.reg").string()};
  std::unique_ptr<ScopedEnv> conf_env_;
};

// The test plug-in as the library loaded it (the same handle: dlopen of a
// loaded file gives the loaded library).
class TestPlugin {
 public:
  TestPlugin() : handle_(dlopen(kPluginFile.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ != nullptr) call<void (*)()>("dz_test_reset")();
  }
  ~TestPlugin() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  TestPlugin(const TestPlugin &) = delete;
  TestPlugin &operator=(const TestPlugin &) = delete;

  bool loaded() const { return handle_ != nullptr; }
  int init_calls() { return call<int (*)()>("dz_test_init_calls")(); }
  int close_calls() { return call<int (*)()>("dz_test_close_calls")(); }
  std::string seen_type() { return call<const char *(*)()>("dz_test_seen_type")(); }
  void *symbol(const char *name) { return dlsym(handle_, name); }

 private:
  template <class Fn>
  Fn call(const char *name) {
    void *sym = dlsym(handle_, name);
    if (sym == nullptr) throw std::runtime_error(name);
    return reinterpret_cast<Fn>(sym);
  }
  void *handle_;
};

}  // namespace dztest

#endif
