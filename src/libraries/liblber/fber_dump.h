// The PDU dumps of the trace, with password values and bind credentials
// masked. fber_dump itself is declared in ber_int.h.
#ifndef DZ_LIBLBER_FBER_DUMP_H
#define DZ_LIBLBER_FBER_DUMP_H

#include <stddef.h>

#include "liblber/ber_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Traces the element's pointers and dumps its bytes with password values
 * masked (direction 1: being read, bytes ber_ptr..ber_end; otherwise being
 * written, ber_buf..ber_ptr). */
void fber_dump_with_fd(BerElement *ber, int direction, int sd);

/* Overwrites with 'x' the content bytes of the values of password
 * attributes (ber_password_attrs.h: value sets, substrings, assertions and
 * extensible matches, any length form), of the credentials of a bind
 * request and of the value of an extended request or response found in bytes (a whole LDAPMessage, or its contents, or any part
 * of one). Lengths and tags stay as they are. */
void fber_mask_secrets(unsigned char *bytes, size_t len);

#ifdef __cplusplus
/* Whether the trace shows BER dumps. */
bool fber_trace_on(void);
#endif

/* Dumps bytes[from..len) of a masked copy of bytes[0..len), when the trace
 * shows BER dumps (masking sees the whole, so a secret cut in two is found). */
void fber_dump_masked(const char *bytes, size_t len, size_t from);

#ifdef __cplusplus
}
#endif

#endif
