// The SSL toolkit as the library sees it: statuses, identifiers, the
// signatures of its operations and the table of entry points that the SSL
// environment code fills when it loads the toolkit. Nothing here talks to
// the toolkit; callers go through ldap_zek_entry_points().
#ifndef DZ_LIBLDAP_LDAP_SSL_TOOLKIT_H
#define DZ_LIBLDAP_LDAP_SSL_TOOLKIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t zek_status;  /* 0 success */
typedef void *zek_handle;    /* environment or secure socket, opaque */

/* Statuses the library acts on. */
#define ZEK_OK                     0
#define ZEK_ERR_INIT_PARM_NOT_VALID 207 /* environment init: retry without FIPS */
#define ZEK_ERR_SOCKET_CLOSED      406 /* read: connection lost */
#define ZEK_WOULD_BLOCK            502

/* Identifiers. */
#define ZEK_USER_DATA                    200
#define ZEK_KEYRING_FILE                 201
#define ZEK_KEYRING_PW                   202
#define ZEK_KEYRING_LABEL                203
#define ZEK_KEYRING_STASH_FILE           204
#define ZEK_V3_CIPHER_SPECS              206
#define ZEK_CONNECTION_CIPHER            207
#define ZEK_CONNECTION_PROTOCOL          208
#define ZEK_TLSV10_CIPHER_SPECS          218
#define ZEK_TLSV11_CIPHER_SPECS          237
#define ZEK_TLSV11_CIPHER_SPECS_EX       242
#define ZEK_TLSV12_CIPHER_SPECS          243
#define ZEK_SSL_EXTN_SIGALG              245
#define ZEK_SERVER_HOST_NAME             250 /* the host connected to: SNI and verification */
#define ZEK_FD                           300
#define ZEK_SESSION_TIMEOUT              302
#define ZEK_SERVER_PORT                  303 /* the port connected to; with 250, the session cache key */
#define ZEK_SESSION_REUSED               304 /* read only: 1 when the handshake resumed a session */
#define ZEK_PROTOCOL_SSLV2               403
#define ZEK_PROTOCOL_SSLV3               404
#define ZEK_PROTOCOL_TLSV1               407
#define ZEK_FIPS_MODE_PROCESSING         415
#define ZEK_BASE_CRYPTO_LIBRARY          416
#define ZEK_SSL_FIPS_MODE_PROCESSING     420
#define ZEK_OCZ_FIPS_MODE_PROCESSING     421
#define ZEK_PROTOCOL_TLSV11              437
#define ZEK_PROTOCOL_TLSV12              438
#define ZEK_SSLV2HELLO_ENABLE            439
#define ZEK_SUITEB_128BIT                455
#define ZEK_SUITEB_192BIT                456
#define ZEK_STRICTCHECK_CBCPADBYTES      471
#define ZEK_STRICTCHECK_CBCPADBYTES_SSL  472
#define ZEK_CERT_INFO                    700
#define ZEK_CERT_SUBJECT_CN              610
#define ZEK_CERT_ALT_NAME                673
#define ZEK_IO_CALLBACK                  800
#define ZEK_IO_SOCKET_HANDSHAKE          900
#define ZEK_IO_SOCKET_DATA               901

/* The I/O table handed over with identifier 800: read, write, none,
 * socket options, none, none. The toolkit calls them with the socket
 * descriptor set as numeric 300 on the secure socket. */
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

/* One element of a certificate's data: identifier at byte 0, text at byte 4. */
typedef struct __attribute__((packed)) zek_cert_data_elem {
  int32_t cert_data_id;
  const char *cert_data;
  int32_t cert_data_len;
} zek_cert_data_elem;

typedef zek_status (*zek_environment_open_fn)(zek_handle *env);
typedef zek_status (*zek_environment_init_fn)(zek_handle env);
typedef zek_status (*zek_environment_close_fn)(zek_handle *env);
typedef zek_status (*zek_secure_soc_open_fn)(zek_handle env, zek_handle *soc);
typedef zek_status (*zek_secure_soc_init_fn)(zek_handle soc);
typedef zek_status (*zek_secure_soc_close_fn)(zek_handle *soc);
/* Reads or writes up to length bytes; *count is what moved. A read with no
 * buffer and length 1 reports in *count (preset to -1) how many decrypted
 * bytes are waiting. ZEK_WOULD_BLOCK: try again when the socket is ready. */
typedef zek_status (*zek_secure_soc_read_fn)(zek_handle soc, char *buffer, int length, int *count);
typedef zek_status (*zek_secure_soc_write_fn)(zek_handle soc, const char *buffer, int length, int *count);
typedef zek_status (*zek_attribute_set_buffer_fn)(zek_handle h, int id, const char *value, int length);
typedef zek_status (*zek_attribute_get_buffer_fn)(zek_handle h, int id, char **value, int *length);
typedef zek_status (*zek_attribute_set_numeric_value_fn)(zek_handle h, int id, int value);
typedef zek_status (*zek_attribute_get_numeric_value_fn)(zek_handle h, int id, int *value);
typedef zek_status (*zek_attribute_set_enum_fn)(zek_handle h, int id, int value);
typedef zek_status (*zek_attribute_get_enum_fn)(zek_handle h, int id, int *value);
typedef zek_status (*zek_attribute_set_callback_fn)(zek_handle env, int id, void *table);
typedef zek_status (*zek_attribute_get_cert_info_fn)(zek_handle soc, int id, zek_cert_data_elem **elems,
                                                     int *count);
typedef zek_status (*zek_get_cert_by_label_fn)(zek_handle env, const char *label, void **cert);
typedef const char *(*zek_strerror_fn)(zek_status status);

/* Entry points taken by name from the toolkit's first library. */
typedef struct ldap_zek_entry_table {
  zek_environment_open_fn zek_environment_open;
  zek_environment_init_fn zek_environment_init;
  zek_environment_close_fn zek_environment_close;
  zek_secure_soc_open_fn zek_secure_soc_open;
  zek_secure_soc_init_fn zek_secure_soc_init;
  zek_secure_soc_close_fn zek_secure_soc_close;
  zek_secure_soc_read_fn zek_secure_soc_read;
  zek_secure_soc_write_fn zek_secure_soc_write;
  zek_attribute_set_buffer_fn zek_attribute_set_buffer;
  zek_attribute_get_buffer_fn zek_attribute_get_buffer;
  zek_attribute_set_numeric_value_fn zek_attribute_set_numeric_value;
  zek_attribute_get_numeric_value_fn zek_attribute_get_numeric_value;
  zek_attribute_set_enum_fn zek_attribute_set_enum;
  zek_attribute_get_enum_fn zek_attribute_get_enum;
  zek_attribute_set_callback_fn zek_attribute_set_callback;
  zek_attribute_get_cert_info_fn zek_attribute_get_cert_info;
  zek_get_cert_by_label_fn zek_get_cert_by_label;
  zek_strerror_fn zek_strerror;
} LDAPZekEntryPoints;

/* The socket buffer's sb_ssl_handle points at one of these on a secure
 * connection (allocated and freed by the SSL layer; the secure I/O table of
 * ldap_ssl_io.h reads through it). */
typedef struct ldap_ssl_holder {
  zek_handle sh_soc; /* the toolkit's secure socket */
} LDAPSslHolder;

/* The loaded toolkit's entry points, or NULL while none is loaded. The
 * table must stay valid (static storage) once published. */
const LDAPZekEntryPoints *ldap_zek_entry_points(void);
/* Publishes the table (the SSL environment code, once loading succeeded);
 * NULL withdraws it. */
void ldap_zek_set_entry_points(const LDAPZekEntryPoints *table);

/* The toolkit's text for a status, "unknown" when there is none. */
const char *ldap_zek_strerror(zek_status status);

#ifdef __cplusplus
}
#endif

#endif
