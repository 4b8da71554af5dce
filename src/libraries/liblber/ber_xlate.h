// When and how the BER codec converts strings between the local code page
// and UTF-8, and the converter pair it calls. The only place the codec
// reaches the converter: the LDAP library registers its pair at run time;
// until then strings pass through unchanged.
#ifndef DZ_LIBLBER_BER_XLATE_H
#define DZ_LIBLBER_BER_XLATE_H

#include <stdint.h>

#include "liblber/ber_int.h"

extern "C" {

/* One direction of a converter. *text / *len describe the input; on 0 they
 * describe a new malloc'd copy (always followed by one NUL byte) and the
 * input is freed when free_input is non-zero. Returns 0, 0x59 for a bad
 * argument, 0x5A when memory is short, or the converter's own code; on
 * failure *text and *len are unchanged. */
typedef int (*fber_xlate_fn)(char **text, uint32_t *len, int free_input);

typedef struct fber_xlate_hooks {
  fber_xlate_fn xh_local_to_utf8;
  fber_xlate_fn xh_utf8_to_local;
} FBerXlateHooks;

/* Makes the codec call hooks (which must stay valid: static storage); NULL
 * puts back the byte-copying pair. */
void fber_set_xlate_hooks(const FBerXlateHooks *hooks);

/* The byte-copying pair, with the contract above. */
int fber_xlate_copy(char **text, uint32_t *len, int free_input);

}  // extern "C"

namespace dz::ber {

// LDAP_LEGACY_UTF8_XLATE_MODE, read once per process. The encoder and the
// decoder each keep their own once-flag; both read the same variable.
bool legacy_mode_for_encoder();
bool legacy_mode_for_decoder();

// Whether strings of this element would be converted at all: not in legacy
// mode, and the element's UTF-8 switch copy absent or 0.
inline bool string_rule(const BerElement *ber, bool legacy) {
  return !legacy && (ber->ber_no_xlate == nullptr || *ber->ber_no_xlate == 0);
}

// Whether a string selected by the rule is actually converted: only with a
// protocol version copy of 3 or more.
inline bool version_converts(const BerElement *ber) {
  return ber->ber_version != nullptr && *ber->ber_version >= 3;
}

// Local code page to UTF-8 for output. On 0, *out is a new malloc'd copy of
// *out_len bytes (the caller frees it); the input is never freed.
int to_utf8(const char *bytes, ber_len_t len, char **out, ber_len_t *out_len);

// UTF-8 to the local code page for a decoded text. *text is malloc'd and
// NUL-terminated after *len bytes; on 0 it is replaced by the converted,
// NUL-terminated text and *len by its length without the NUL. On failure
// the caller still frees *text (NULL when it was already released).
int to_local(char **text, ber_len_t *len);

}  // namespace dz::ber

#endif
