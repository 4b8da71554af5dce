/* The library's process-wide locks: four mutexes created together, once,
 * on first need. They are not recursive: a thread that holds one must not
 * take it again. A lock or unlock that fails is traced and otherwise
 * ignored. */
#ifndef DZ_LIBLDAP_LDAP_LOCK_H
#define DZ_LIBLDAP_LDAP_LOCK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the four mutexes; run only through ldap_ensure_mutexes. */
void ldap_init_all_mutex_once(void);
/* Makes sure the four mutexes exist; cheap once they do. */
void ldap_ensure_mutexes(void);

/* Client configuration file and plug-in set-up. */
void ldap_lock_plugin(void);
void ldap_unlock_plugin(void);
/* Creation of the process default handle. */
void ldap_lock_global(void);
void ldap_unlock_global(void);
/* Process-wide SSL state. */
void ldap_lock_ssl(void);
void ldap_unlock_ssl(void);
/* Character-set conversions. */
void ldap_lock_xlate(void);
void ldap_unlock_xlate(void);

#ifdef __cplusplus
}
#endif

#endif
