/* The SSL toolkit (libzek8ssl_64.so): a TLS client engine on OpenSSL 3
 * that moves no bytes itself. Environments hold the key database, the
 * protocol and cipher settings and the I/O callbacks; secure sockets are
 * made in an environment and run their handshake and data through those
 * callbacks. See docs/toolkit.md.
 *
 * The LDAP library loads the toolkit at run time and keeps its own view of
 * this interface (libldap/ldap_ssl_toolkit.h); both must stay the same. */
#ifndef DZ_TOOLKIT_ZEK_H
#define DZ_TOOLKIT_ZEK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ZEK_BUILDING_SSL)
#define ZEK_API __attribute__((visibility("default")))
#else
#define ZEK_API
#endif

typedef int32_t zek_status; /* 0 success */
typedef void *zek_handle;   /* environment or secure socket, opaque */

/* ---- Statuses ---------------------------------------------------------- */
#define ZEK_OK                        0
/* Calls and attributes. */
#define ZEK_ERR_BAD_HANDLE            1   /* not a live handle of the right kind */
#define ZEK_ERR_BAD_ARGUMENT          2   /* a required pointer is missing, or a length is negative */
#define ZEK_ERR_NO_MEMORY             3
#define ZEK_ERR_BAD_ATTRIBUTE_ID      4   /* identifier unknown, or not for this kind of handle */
#define ZEK_ERR_BAD_ATTRIBUTE_VALUE   5   /* value outside what the identifier accepts */
#define ZEK_ERR_ATTRIBUTE_NOT_SET     6   /* nothing to lend yet */
#define ZEK_ERR_ATTRIBUTE_WRITE_ONLY  7   /* the password is never lent back */
#define ZEK_ERR_NOT_INITIALIZED       8   /* environment not initialised */
#define ZEK_ERR_ALREADY_INITIALIZED   9   /* environment or socket already set up */
#define ZEK_ERR_INTERNAL              10  /* OpenSSL failed unexpectedly (see the trace) */
/* 100 to 149: key database and stash file, the same as zek_cms.h. */
#define ZEK_KEYDB_NOT_FOUND          101
#define ZEK_KEYDB_UNREADABLE         102
#define ZEK_KEYDB_CORRUPT            103
#define ZEK_KEYDB_BAD_PASSWORD       104
#define ZEK_KEYDB_NO_PASSWORD        105
#define ZEK_KEYDB_NO_TRUST_ANCHOR    106
#define ZEK_KEYDB_LABEL_NOT_FOUND    107
#define ZEK_STASH_NOT_FOUND          108
#define ZEK_STASH_CORRUPT            109
#define ZEK_STASH_WRITE_FAILED       110
#define ZEK_CMS_NO_MEMORY            111
#define ZEK_CMS_BAD_ARGUMENT         112
#define ZEK_KEYDB_NO_MAC             113
#define ZEK_KEYDB_UNSUPPORTED        114
#define ZEK_STASH_UNREADABLE         115
/* Environment initialisation. */
#define ZEK_ERR_NO_KEYDB              200 /* no key database file (201) set */
#define ZEK_ERR_NO_IO_CALLBACK        205 /* no I/O table (800) registered */
#define ZEK_ERR_INIT_PARM_NOT_VALID   207 /* FIPS processing asked for and not available */
#define ZEK_ERR_CRYPTO_PROVIDER       209 /* OpenSSL's providers could not be loaded */
#define ZEK_ERR_BAD_SIGALG_LIST       211 /* signature-algorithm list (245) not accepted */
#define ZEK_ERR_CLIENT_CERT_UNUSABLE  212 /* client certificate or key refused by OpenSSL */
/* Handshake and data transfer. */
#define ZEK_ERR_NO_HOST_NAME          401 /* no server host name (250) set: nothing to verify against */
#define ZEK_ERR_CERT_UNTRUSTED        402 /* chain does not lead to a trust anchor of the key database */
#define ZEK_ERR_CERT_EXPIRED          403
#define ZEK_ERR_CERT_NOT_YET_VALID    404
#define ZEK_ERR_HOST_NAME_MISMATCH    405 /* certificate is not for the host name or IP address */
#define ZEK_ERR_SOCKET_CLOSED         406 /* connection lost (peer closed) */
#define ZEK_ERR_HANDSHAKE_FAILED      407 /* TLS protocol error or alert */
#define ZEK_ERR_NO_SHARED_CIPHER      408 /* server refused every offered suite */
#define ZEK_ERR_NO_SHARED_PROTOCOL    409 /* server speaks none of the enabled versions */
#define ZEK_ERR_NO_CIPHER_AVAILABLE   410 /* the cipher lists leave no usable suite */
#define ZEK_ERR_NO_PROTOCOL_AVAILABLE 411 /* the protocol settings leave no usable version */
#define ZEK_ERR_IO                    412 /* an I/O callback failed (errno other than would-block) */
#define ZEK_ERR_CERT_INVALID          413 /* any other certificate verification failure */
#define ZEK_ERR_NOT_CONNECTED         414 /* read or write before the handshake succeeded */
#define ZEK_ERR_PEER_CERT_REFUSED     415 /* server refused or required the client certificate */
#define ZEK_ERR_SOCKET_OPTIONS        416 /* the socket-options callback failed */
#define ZEK_ERR_CONNECTION_FAILED     417 /* the secure socket failed earlier and cannot be used */
#define ZEK_WOULD_BLOCK               502 /* try again when the socket is ready; count valid */

/* ---- Identifiers ------------------------------------------------------- */
/* Buffers. */
#define ZEK_USER_DATA                 200 /* handed to the I/O callbacks; one copy per socket */
#define ZEK_KEYRING_FILE              201
#define ZEK_KEYRING_PW                202 /* write only */
#define ZEK_KEYRING_LABEL             203 /* client certificate label; none: no client certificate */
#define ZEK_KEYRING_STASH_FILE        204
#define ZEK_V3_CIPHER_SPECS           206 /* two-character codes */
#define ZEK_CONNECTION_CIPHER         207 /* read only: negotiated suite */
#define ZEK_CONNECTION_PROTOCOL       208 /* read only: "TLSV12", "TLSV13" */
#define ZEK_TLSV10_CIPHER_SPECS       218 /* two-character codes */
#define ZEK_CIPHER_SPECS_227          227 /* two-character codes */
#define ZEK_CIPHER_SPECS_228          228
#define ZEK_CIPHER_SPECS_229          229
#define ZEK_CIPHER_SPECS_236          236
#define ZEK_TLSV11_CIPHER_SPECS       237 /* two-character codes */
#define ZEK_CIPHER_SPECS_238          238
#define ZEK_CIPHER_SPECS_EX_240       240 /* standard (IANA) suite names */
#define ZEK_CIPHER_SPECS_EX_241       241
#define ZEK_TLSV11_CIPHER_SPECS_EX    242
#define ZEK_TLSV12_CIPHER_SPECS       243
#define ZEK_SSL_EXTN_SIGALG           245 /* OpenSSL signature-algorithm list, e.g. "RSA-PSS+SHA256:ECDSA+SHA256" */
#define ZEK_SERVER_HOST_NAME          250 /* socket: the host connected to (SNI and verification) */
/* Numbers. */
#define ZEK_FD                        300 /* socket descriptor, first argument of the I/O callbacks */
#define ZEK_SESSION_TIMEOUT           302 /* seconds, 0 to 86400 (0: 43200) */
#define ZEK_SERVER_PORT               303 /* socket: the port connected to (session cache key) */
#define ZEK_SESSION_REUSED            304 /* socket, read only: 1 when the handshake resumed a session */
/* Enumerations. */
#define ZEK_PROTOCOL_SSLV2            403 /* 510 on, 511 off: never negotiated */
#define ZEK_PROTOCOL_SSLV3            404 /* 512 on, 513 off: never negotiated */
#define ZEK_PROTOCOL_TLSV1            407 /* 518 on, 519 off */
#define ZEK_FIPS_MODE_PROCESSING      415 /* 544 on, 545 off */
#define ZEK_BASE_CRYPTO_LIBRARY       416 /* 547 */
#define ZEK_SSL_FIPS_MODE_PROCESSING  420 /* 573 on, 574 off */
#define ZEK_OCZ_FIPS_MODE_PROCESSING  421 /* 575 on, 576 off */
#define ZEK_PROTOCOL_TLSV11           437 /* 1 on, 0 off */
#define ZEK_PROTOCOL_TLSV12           438 /* 1 on, 0 off; on also offers TLS 1.3 */
#define ZEK_SSLV2HELLO_ENABLE         439 /* 0 (an SSL 2 hello is never sent) */
#define ZEK_SUITEB_128BIT             455 /* 1 on, 0 off */
#define ZEK_SUITEB_192BIT             456 /* 1 on, 0 off */
#define ZEK_STRICTCHECK_CBCPADBYTES     471 /* 1 on, 0 off */
#define ZEK_STRICTCHECK_CBCPADBYTES_SSL 472 /* 1 on, 0 off */
/* Certificate data. */
#define ZEK_CERT_INFO                 700
#define ZEK_IO_CALLBACK               800
#define ZEK_IO_SOCKET_HANDSHAKE       900
#define ZEK_IO_SOCKET_DATA            901

/* Enumeration values. */
#define ZEK_SSLV2_ON                  510
#define ZEK_SSLV2_OFF                 511
#define ZEK_SSLV3_ON                  512
#define ZEK_SSLV3_OFF                 513
#define ZEK_TLSV1_ON                  518
#define ZEK_TLSV1_OFF                 519
#define ZEK_FIPS_MODE_ON              544
#define ZEK_FIPS_MODE_OFF             545
#define ZEK_BASE_CRYPTO_OCZ           547
#define ZEK_SSL_FIPS_MODE_PROCESSING_ON  573
#define ZEK_SSL_FIPS_MODE_PROCESSING_OFF 574
#define ZEK_OCZ_FIPS_MODE_PROCESSING_ON  575
#define ZEK_OCZ_FIPS_MODE_PROCESSING_OFF 576

/* Certificate data element identifiers (zek_attribute_get_cert_info). */
#define ZEK_CERT_SUBJECT              601 /* one-line RFC 2253 distinguished name */
#define ZEK_CERT_ISSUER               602
#define ZEK_CERT_SERIAL               603 /* upper-case hexadecimal */
#define ZEK_CERT_NOT_BEFORE           604 /* "YYYYMMDDHHMMSSZ", UTC */
#define ZEK_CERT_NOT_AFTER            605
#define ZEK_CERT_COMMON_NAME          610 /* each subject common name */
#define ZEK_CERT_SUBJECT_ALT_NAME     673 /* each DNS name, IP address, e-mail or URI */

/* ---- I/O table (identifier 800) ---------------------------------------- */
/* read, write, none, socket options, none, none. The first argument is the
 * socket descriptor (numeric 300); user_data is the socket's copy of buffer
 * 200, or NULL. read and write return the bytes moved, 0 when the peer
 * closed, or -1 with errno set (EWOULDBLOCK or EAGAIN: try again). */
typedef int (*zek_io_read_fn)(int fd, char *buffer, int length, void *user_data);
typedef int (*zek_io_write_fn)(int fd, const char *buffer, int length, void *user_data);
typedef int (*zek_io_ioctl_fn)(int fd, int command, void *user_data);
typedef struct zek_io_table {
  zek_io_read_fn io_read;
  zek_io_write_fn io_write;
  void *io_unused1;
  zek_io_ioctl_fn io_ioctl;
  void *io_unused2;
  void *io_unused3;
} zek_io_table;

/* One element of certificate data, 16 bytes: identifier at byte 0, text
 * (NUL-terminated, lent) at byte 4, its length at byte 12. On 64-bit the
 * pointer is not aligned: read it through this packed type or memcpy. */
typedef struct __attribute__((packed)) zek_cert_data_elem {
  int32_t cert_data_id;
  const char *cert_data;
  int32_t cert_data_len;
} zek_cert_data_elem;

/* ---- Operations -------------------------------------------------------- */
ZEK_API zek_status zek_environment_open(zek_handle *env);
ZEK_API zek_status zek_environment_init(zek_handle env);
ZEK_API zek_status zek_environment_close(zek_handle *env);
ZEK_API zek_status zek_secure_soc_open(zek_handle env, zek_handle *soc);
ZEK_API zek_status zek_secure_soc_init(zek_handle soc);
ZEK_API zek_status zek_secure_soc_close(zek_handle *soc);
ZEK_API zek_status zek_secure_soc_read(zek_handle soc, char *buffer, int length, int *count);
ZEK_API zek_status zek_secure_soc_write(zek_handle soc, const char *buffer, int length, int *count);
ZEK_API zek_status zek_attribute_set_buffer(zek_handle h, int id, const char *value, int length);
ZEK_API zek_status zek_attribute_get_buffer(zek_handle h, int id, char **value, int *length);
ZEK_API zek_status zek_attribute_set_numeric_value(zek_handle h, int id, int value);
ZEK_API zek_status zek_attribute_get_numeric_value(zek_handle h, int id, int *value);
ZEK_API zek_status zek_attribute_set_enum(zek_handle h, int id, int value);
ZEK_API zek_status zek_attribute_get_enum(zek_handle h, int id, int *value);
ZEK_API zek_status zek_attribute_set_callback(zek_handle env, int id, void *table);
ZEK_API zek_status zek_attribute_get_cert_info(zek_handle soc, int id, zek_cert_data_elem **elems,
                                               int *count);
/* *cert: the key database's certificate with that label (an X509 *), lent
 * until the environment is closed. */
ZEK_API zek_status zek_get_cert_by_label(zek_handle env, const char *label, void **cert);
ZEK_API const char *zek_strerror(zek_status status);

#ifdef __cplusplus
}
#endif

#endif
