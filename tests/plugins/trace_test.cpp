/*
 * Compares the debug trace with the calls that caused it. TraceCapture sends the trace to a file,
 * the test makes some environment calls and one registration that must fail, and stop() ends the
 * capture and returns the text. The expected pieces are then searched for in call order.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "didizuvo/ldap_codes.h"
#include "libdebug/debug.h"
#include "libldap/ldap_env.h"
#include "plugin_fixture.h"

using namespace dztest;

namespace {

// Collects the trace lines written while it lives.
class TraceCapture {
 public:
  explicit TraceCapture(const std::string &file) : file_(file) {
    ldap_debug_init();
    ldap_debug_set_file(file_.c_str());
    ldap_debug_set_mask(0xFFFF);
  }
  ~TraceCapture() { stop(); }
  std::string stop() {
    // Switches tracing off only once, so the destructor after an explicit stop() just reads the
    // file again. Closing comes before reading, so that lines still buffered reach the file.
    if (on_) {
      ldap_debug_set_mask(0);
      ldap_debug_close_file();
      on_ = false;
    }
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string file_;
  bool on_ = true;
};

}  // namespace

TEST_F(PluginConfig, TraceLines) {
  ScopedEnv unset("DZ_T_TRACE", nullptr);
  use_conf("sasl DZTEST " + kPluginFile + " ldap_plugin_init\n");
  // Given as .so, while the trace is expected to name it with .dll: the ending is replaced before
  // the load is tried.
  std::string missing = dir.str() + "/libdz-missing.so";
  LDAPPluginInfo pi{"sasl", "DZTEST", missing.c_str(), nullptr, nullptr};

  TraceCapture trace(dir.str() + "/trace.log");
  EXPECT_EQ(ldap_chkenv("DZ_T_TRACE"), 0u);
  EXPECT_EQ(ldap_getenv("DZ_T_TRACE"), nullptr);
  EXPECT_EQ(ldap_change_env_var(LDAP_ENV_APPEND, "DZ_T_TRACE", ':', "/x"), 0);
  EXPECT_EQ(ldap_chkenv("DZ_T_TRACE"), 3u);
  EXPECT_EQ(ldap_register_plugin(&pi), LDAP_PLUGIN_NOT_LOADED);
  std::string log = trace.stop();

  const std::string want[] = {
      "ldap_chkenv: environment variable \"DZ_T_TRACE\" is NOT set\n",
      "ldap_getenv: DZ_T_TRACE=NULL\n",
      "ldap_change_env_var: env=DZ_T_TRACE\n",
      "ldap_chkenv: environment variable \"DZ_T_TRACE\" is set\n",
      "ldap_register_plugin: plugin_info(",
      "ldap_read_conf_file()\n",
      "ldap_open_conf_file()\n",
      "ldap_locate_conf_file() called\n",
      "ldap_process_conf_data()\n",
      "ldap_load_plugin(): " + dir.str() + "/libdz-missing.dll\n",
      "LoadLibrary(" + dir.str() + "/libdz-missing.dll) failed at ",
      "ldap_register_plugin: returing rc=193\n",
  };
  // Moves past each match, so the next piece must come later, with other lines allowed between. A
  // miss leaves it in place, and the later pieces are still judged on their own.
  size_t from = 0;
  for (const std::string &w : want) {
    size_t at = log.find(w, from);
    EXPECT_NE(at, std::string::npos) << "missing, or out of order: " << w << "\nin:\n" << log;
    if (at != std::string::npos) from = at + w.size();
  }
}
