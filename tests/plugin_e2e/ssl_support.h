// What the plug-in's SSL tests share: the library pointed at the build's
// SSL toolkit, configurations for LDAPS servers, server certificates with
// chosen validity, and a look at what a TLS peer was sent.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace plugin_e2e {

// A registry file whose LibPath is the build's toolkit directory. Written
// once per process; the path is stable for the process's life.
const std::filesystem::path &toolkit_registry();

// Names toolkit_registry() in DIDIZUVO_REGISTRY and clears the variables
// that would choose another toolkit. Call before the module's first SSL
// set-up, from the main thread.
void use_build_toolkit();

// config_for(host_port) with ENABLE_SSL=true and the key database lines:
// keydb (empty: no SSL_KEYFILE line) and password (empty: no SSL_PW line).
std::string ssl_config_for(const std::string &host_port, const std::filesystem::path &keydb,
                           const std::string &password, const std::string &extra = "");

// A server certificate signed by the test CA (name.pem, name.key in dir),
// valid from not_before_days to not_after_days relative to now, for the
// subject alternative names given ("IP:127.0.0.1", "DNS:localhost").
void make_server_cert(const std::filesystem::path &dir, const std::string &name, long not_before_days,
                      long not_after_days, const std::vector<std::string> &sans);

// Whether text holds needle anywhere (bytes, not words).
bool holds(const std::string &text, const std::string &needle);

}  // namespace plugin_e2e
