// Many host threads checking passwords through the loaded module at once:
// the standard users, right and wrong passwords, every other call asking
// for the session token. Shared by the plain, LDAPS and StartTLS runs.
#pragma once

#include "plugin_host.h"

namespace plugin_e2e {

struct CheckTally {
  int done = 0;   // checks that returned
  int wrong = 0;  // of them, with a wrong answer
};

// Runs threads x calls checks through host's table; each wrong answer is
// also a test failure naming the call.
CheckTally run_mixed_checks(PluginHost &host, int threads, int calls_per_thread);

}  // namespace plugin_e2e
