/* Parameter blocks; the interface is public (didizuvo/ldap_plugin.h). */
#ifndef DZ_LIBLDAP_LDAP_PBLOCK_H
#define DZ_LIBLDAP_LDAP_PBLOCK_H

#include "didizuvo/ldap_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The close function a block holds under LDAP_PB_CLOSE_FN, or NULL. */
LDAPPluginFn ldap_pblock_close_fn(const LDAPPBlock *pb);

#ifdef __cplusplus
}
#endif

#endif
