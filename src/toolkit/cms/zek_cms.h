/* The toolkit's key database and stash file (libzek8cms_64.so), as the
 * TLS engine in libzek8ssl_64.so and the dz-keydb command use them.
 *
 * A key database is a PKCS#12 file. Every certificate in it without a
 * private key is a trust anchor, and these are the only trust anchors; a
 * certificate with its key is a client identity, chosen by its PKCS#12
 * friendly name (the label). The password comes from the caller or, when
 * there is none, from a stash file. Everything handed out is lent: it lives
 * as long as the database that lent it. Passwords are wiped from every
 * buffer this library owns once they are used. */
#ifndef DZ_TOOLKIT_ZEK_CMS_H
#define DZ_TOOLKIT_ZEK_CMS_H

#include <stddef.h>

#include <openssl/types.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses 100 to 149 belong to the key database and stash file; 0 is
 * success. zek_cms_strerror gives the text of each. */
#define ZEK_CMS_OK                   0
#define ZEK_KEYDB_NOT_FOUND          101 /* no such file, or not a regular file */
#define ZEK_KEYDB_UNREADABLE         102 /* could not be read (permissions, I/O) */
#define ZEK_KEYDB_CORRUPT            103 /* not a PKCS#12 file */
#define ZEK_KEYDB_BAD_PASSWORD       104 /* the MAC does not verify with this password */
#define ZEK_KEYDB_NO_PASSWORD        105 /* neither a password nor a stash file */
#define ZEK_KEYDB_NO_TRUST_ANCHOR    106 /* holds no certificate without a key */
#define ZEK_KEYDB_LABEL_NOT_FOUND    107 /* no client certificate with that label */
#define ZEK_STASH_NOT_FOUND          108
#define ZEK_STASH_CORRUPT            109 /* wrong magic, length or check value */
#define ZEK_STASH_WRITE_FAILED       110
#define ZEK_CMS_NO_MEMORY            111
#define ZEK_CMS_BAD_ARGUMENT         112
#define ZEK_KEYDB_NO_MAC             113 /* no integrity MAC: its certificates cannot be trusted */
#define ZEK_KEYDB_UNSUPPORTED        114 /* uses an algorithm that no available provider has */
#define ZEK_STASH_UNREADABLE         115 /* could not be read (permissions, I/O) */

typedef struct zek_keydb zek_keydb;

/* Opens the key database at path. password may be NULL or empty: then the
 * password is read from stash_path (which must then be given). libctx and
 * propq select the OpenSSL library context the database is decoded in
 * (NULL: OpenSSL's default context). On success *out is a new database
 * that the caller closes with zek_cms_keydb_close. */
int zek_cms_keydb_open(OSSL_LIB_CTX *libctx, const char *propq, const char *path,
                       const char *password, const char *stash_path, zek_keydb **out);
void zek_cms_keydb_close(zek_keydb *db);

/* The trust anchors, lent; never empty for an open database. */
STACK_OF(X509) *zek_cms_keydb_trust_anchors(const zek_keydb *db);

/* The client identity with this label: certificate, key and the rest of
 * its chain (may be empty), all lent. ZEK_KEYDB_LABEL_NOT_FOUND when no
 * certificate with a key has that label. */
int zek_cms_keydb_identity(const zek_keydb *db, const char *label, X509 **cert, EVP_PKEY **key,
                           STACK_OF(X509) **chain);

/* Every labelled certificate, for listing: index 0 .. count-1. has_key
 * tells a client identity from a trust anchor. label is lent and may be
 * NULL for a certificate without a friendly name. */
size_t zek_cms_keydb_count(const zek_keydb *db);
int zek_cms_keydb_entry(const zek_keydb *db, size_t index, const char **label, X509 **cert,
                        int *has_key);

/* The private key of entry index when has_key, lent; NULL otherwise. */
EVP_PKEY *zek_cms_keydb_entry_key(const zek_keydb *db, size_t index);

/* Writes password to a stash file, created or replaced with mode 0600,
 * in the documented stash format (never the password in the clear). */
int zek_cms_stash_write(const char *stash_path, const char *password);

/* Reads the password of a stash file into buf (NUL-terminated, at most
 * cap - 1 bytes). The caller wipes buf after use. */
int zek_cms_stash_read(const char *stash_path, char *buf, size_t cap);

/* The text of a status of this library, or NULL for any other number. */
const char *zek_cms_strerror(int status);

#ifdef __cplusplus
}
#endif

#endif
