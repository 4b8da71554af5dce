// The plug-in's process-wide state.
#include "plugin/state.h"

#include <atomic>

namespace {

kvoldapConfig g_config;
std::atomic<kvo_auth_log_fn> g_log{nullptr};
std::atomic<bool> g_config_ready{false};

}  // namespace

// Hands out a mutable reference with no lock of its own.
kvoldapConfig &kvoldapGlobalConfig() { return g_config; }

void kvoldapSetLogCallback(kvo_auth_log_fn log) { g_log.store(log, std::memory_order_release); }

kvo_auth_log_fn kvoldapLogCallback() { return g_log.load(std::memory_order_acquire); }

// The release store pairs with the acquire load below: a thread that reads true also sees the
// record as written before this call.
void kvoldapSetConfigReady(bool ready) { g_config_ready.store(ready, std::memory_order_release); }

bool kvoldapConfigReady() { return g_config_ready.load(std::memory_order_acquire); }
