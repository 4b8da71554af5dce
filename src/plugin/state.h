// Process-wide plug-in state: the configuration record and the host's log
// callback. The entry point writes them; callbacks only read them.
#ifndef DZ_PLUGIN_STATE_H
#define DZ_PLUGIN_STATE_H

#include "didizuvo/kvo_auth_plugin.h"
#include "plugin/config.h"

kvoldapConfig &kvoldapGlobalConfig();

void kvoldapSetLogCallback(kvo_auth_log_fn log);
kvo_auth_log_fn kvoldapLogCallback();

// Whether the last entry-point call read the configuration completely. A
// failed read leaves a half-filled record behind (ENABLE_SSL may not have
// been seen yet), which must never drive a directory session.
void kvoldapSetConfigReady(bool ready);
bool kvoldapConfigReady();

#endif
