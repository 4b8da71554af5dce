/* Thread-specific keys on the system's own keys, which already run each
 * key's destructor when a thread ends. The layer keeps which keys it
 * handed out, so that a stale or made-up key gives EINVAL. */
#include <limits.h>
#include <pthread.h>

#include <array>
#include <atomic>

#include "pthread/pthread_layer.h"

namespace {

std::array<std::atomic<bool>, PTHREAD_KEYS_MAX> &live_keys() {
  static auto *keys = new std::array<std::atomic<bool>, PTHREAD_KEYS_MAX>{};
  return *keys;
}

bool is_live(dzpt_key_t key) {
  return key < PTHREAD_KEYS_MAX && live_keys()[key].load(std::memory_order_acquire);
}

}  // namespace

extern "C" {

int dzpt_key_create(dzpt_key_t *key, void (*destructor)(void *)) {
  if (!key)
    return EINVAL;
  pthread_key_t k;
  if (int rc = pthread_key_create(&k, destructor))
    return rc;
  if (k >= PTHREAD_KEYS_MAX) {
    pthread_key_delete(k);
    return EAGAIN;
  }
  live_keys()[k].store(true, std::memory_order_release);
  *key = k;
  return 0;
}

int dzpt_key_delete(dzpt_key_t key) {
  if (key >= PTHREAD_KEYS_MAX || !live_keys()[key].exchange(false, std::memory_order_acq_rel))
    return EINVAL;
  return pthread_key_delete(key);
}

int dzpt_setspecific(dzpt_key_t key, const void *value) {
  if (!is_live(key))
    return EINVAL;
  return pthread_setspecific(key, value);
}

int dzpt_getspecific(dzpt_key_t key, void **value) {
  if (!value || !is_live(key))
    return EINVAL;
  *value = pthread_getspecific(key);
  return 0;
}

}  // extern "C"
