// The harness's host side: loads a plug-in module the way the database
// client does, hands it a function table and a log callback, and releases
// what the plug-in returns through the plug-in's own slots.
#ifndef KVO_AUTH_HOST_H
#define KVO_AUTH_HOST_H

#include <cstdint>
#include <string>

#include "didizuvo/kvo_auth_plugin.h"

namespace kvo_auth {

// The module of the build tree for a kvo-auth run from the build tree,
// else the module where the installation puts it relative to this
// program's own directory (<bindir>/../<libdir>/didizuvo/).
std::string default_module_path();

class HostedPlugin {
 public:
  HostedPlugin() = default;
  HostedPlugin(const HostedPlugin &) = delete;
  HostedPlugin &operator=(const HostedPlugin &) = delete;
  // Calls terminate when the entry point ran; the module stays loaded.
  ~HostedPlugin();

  // dlopens the module and finds its two exports. Returns 0 or an exit
  // status after reporting the reason, and --module, on standard error.
  int load(const std::string &path);
  // Calls the entry point. Returns 0 or the exit status of its code, after
  // reporting the code and message.
  int initialise();

  const kvo_auth_functions &table() const { return table_; }
  // Through slot 4; NULL is fine.
  void free_message(char *message) const;

 private:
  void *handle_ = nullptr;
  kvo_auth_init_fn init_ = nullptr;
  kvo_auth_functions table_{};
  bool initialised_ = false;
};

// The log callback handed to the plug-in: "level N: message" on stderr.
extern "C" int32_t kvo_auth_print_log(int32_t level, const char *message, int32_t length);

// "kvo-auth: WHAT returned RC (meaning)" and the message, on stderr; the
// message only when the plug-in has not logged the same text since the
// last report (the log line has shown it already).
void report_result(const char *what, int32_t rc, const char *message);

}  // namespace kvo_auth

#endif
