// String conversion decisions of the BER codec and the converter pair it
// calls.
#include "liblber/ber_xlate.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "libdebug/debug.h"
#include "platform/env.h"

namespace {

constexpr int kParamError = 0x59;
constexpr int kNoMemory = 0x5A;

constexpr FBerXlateHooks kCopyHooks = {fber_xlate_copy, fber_xlate_copy};
std::atomic<const FBerXlateHooks *> g_hooks{&kCopyHooks};

const FBerXlateHooks *hooks() { return g_hooks.load(std::memory_order_acquire); }

}  // namespace

extern "C" {

void fber_set_xlate_hooks(const FBerXlateHooks *h) {
  g_hooks.store(h != nullptr ? h : &kCopyHooks, std::memory_order_release);
}

int fber_xlate_copy(char **text, uint32_t *len, int free_input) {
  if (text == nullptr || len == nullptr || (*text == nullptr && *len != 0)) return kParamError;
  char *out = static_cast<char *>(std::malloc(static_cast<size_t>(*len) + 1));
  if (out == nullptr) return kNoMemory;
  if (*len != 0) std::memcpy(out, *text, *len);
  out[*len] = '\0';
  if (free_input) std::free(*text);
  *text = out;
  return 0;
}

}  // extern "C"

namespace dz::ber {

namespace {

bool read_legacy_mode() {
  auto value = dz::platform::env_get("LDAP_LEGACY_UTF8_XLATE_MODE");
  bool on = value.has_value() && !value->empty();
  LDAP_TRACE(LDAP_DBG_BER, on ? "LDAP_LEGACY_UTF8_XLATE_MODE = true\n"
                              : "LDAP_LEGACY_UTF8_XLATE_MODE = false\n");
  return on;
}

}  // namespace

bool legacy_mode_for_encoder() {
  static const bool on = read_legacy_mode();
  return on;
}

bool legacy_mode_for_decoder() {
  static const bool on = read_legacy_mode();
  return on;
}

int to_utf8(const char *bytes, ber_len_t len, char **out, ber_len_t *out_len) {
  char *text = const_cast<char *>(bytes);  // not written, not freed (flag 0)
  uint32_t n = len;
  int rc = hooks()->xh_local_to_utf8(&text, &n, 0);
  if (rc != 0) return rc;
  *out = text;
  *out_len = n;
  return 0;
}

int to_local(char **text, ber_len_t *len) {
  char *work = *text;
  uint32_t n = *len + 1;  // the converter is handed the NUL with the text
  int rc = hooks()->xh_utf8_to_local(&work, &n, 1);
  if (rc != 0) return rc;
  // The converter's output normally ends in the converted NUL; make sure of
  // it, since callers hand the text out as a C string.
  if (n > 0 && work[n - 1] == '\0') {
    n -= 1;
  } else {
    char *fixed = static_cast<char *>(std::realloc(work, static_cast<size_t>(n) + 1));
    if (fixed == nullptr) {
      std::free(work);
      *text = nullptr;
      return -1;
    }
    fixed[n] = '\0';
    work = fixed;
  }
  *text = work;
  *len = n;
  return 0;
}

}  // namespace dz::ber
