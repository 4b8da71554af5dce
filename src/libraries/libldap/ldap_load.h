/* Loading shared libraries and resolving their functions, for the SSL
 * toolkit and SASL plug-ins. Names follow the platform layer's rules: a
 * ".dll" ending becomes ".so"; a bare name is looked for in the absolute
 * directories of PATH and then through the dynamic loader's own search. */
#ifndef DZ_LIBLDAP_LDAP_LOAD_H
#define DZ_LIBLDAP_LDAP_LOAD_H

#ifdef __cplusplus
extern "C" {
#endif

/* A loaded library. */
typedef struct ldap_dll LDAPDll;

/* The generic function type of a resolved symbol; cast it to the real one. */
typedef void (*LDAPProc)(void);

/* Loads the library; NULL on failure (traced with the loader's reason). */
LDAPDll *ldap_load_library(const char *name);

/* Releases the library and frees the holder. 0, or LDAP_OTHER when none is
 * given or the release fails (the holder is freed all the same). */
int ldap_free_library(LDAPDll *dll);

/* The address of a function of the library, or NULL. */
LDAPProc ldap_resolve_function(LDAPDll *dll, const char *name);

/* The name the library was loaded by, after the ending mapping. */
const char *ldap_library_name(const LDAPDll *dll);

/* Non-zero when both holders stand for the same loaded library (loading a
 * file again gives the library already loaded). */
int ldap_same_library(const LDAPDll *a, const LDAPDll *b);

#ifdef __cplusplus
}
#endif

#endif
