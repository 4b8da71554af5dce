// Settings that the reader accepts but that cannot do what they seem to
// ask for. check-config shows them as warnings; the file stays valid.
#ifndef KVO_AUTH_CONFIG_WARNINGS_H
#define KVO_AUTH_CONFIG_WARNINGS_H

#include <string>
#include <vector>

#include "plugin/config.h"

namespace kvo_auth {

// One text per fault, without a prefix.
std::vector<std::string> config_warnings(const kvoldapConfig &config);

}  // namespace kvo_auth

#endif
