// Directory sessions of the plug-in: the SSL client environment prepared at
// load, and (with directory access) the sessions each callback opens.
#ifndef DZ_PLUGIN_SESSION_H
#define DZ_PLUGIN_SESSION_H

#include "plugin/config.h"

// Prepares the library's SSL client environment when ENABLE_SSL is true.
// Returns 0 or -1 with a malloc'd message in *error_message.
int kvoldapInitSSL(const kvoldapConfig &config, char **error_message);

#endif
