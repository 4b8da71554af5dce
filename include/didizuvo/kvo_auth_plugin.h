/* The interface between the Kvo database client (the host) and a client
 * authentication plug-in module such as DIDIZUVOauthclient64.so.
 *
 * The host dlopens the module, looks up kvosecClientAuthPluginInit and
 * calls it once with a function table of its own; the plug-in fills the
 * table with its callbacks. The data symbol vazaThisIsAKvoLibrary marks the
 * module as a Kvo library; only its presence counts.
 *
 * Arguments marked "not read" are part of the calling convention and are
 * passed by the host, but this plug-in ignores them.
 *
 * Ownership: every call first sets its error-message output to NULL and its
 * length to 0. A message handed back is a NUL-terminated malloc'd copy, its
 * length counted without the NUL; the host releases it through
 * free_error_message. A token is released through free_token. */
#ifndef DIDIZUVO_KVO_AUTH_PLUGIN_H
#define DIDIZUVO_KVO_AUTH_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of the entry point and of every callback. */
#define KVO_AUTH_OK                      0
#define KVO_AUTH_UNEXPECTED_ERROR       -1   /* unexpected or directory failure */
#define KVO_AUTH_BAD_USERID             -2   /* bad user ID, lookup failed, bad AuthID */
#define KVO_AUTH_BAD_PASSWORD          -10
#define KVO_AUTH_PWD_CHANGE_UNSUPPORTED -12
#define KVO_AUTH_NO_MEMORY             -13
#define KVO_AUTH_SERVER_UNREACHABLE    -16   /* or the searching bind failed */
#define KVO_AUTH_CONFIG_NOT_FOUND      -19
#define KVO_AUTH_USER_NOT_FOUND        -21
#define KVO_AUTH_CONFIG_ERROR          -25

/* Levels the plug-in logs at. */
#define KVO_AUTH_LOG_ERROR      2
#define KVO_AUTH_LOG_DIAGNOSTIC 3
#define KVO_AUTH_LOG_REFERRAL   4

/* Values the entry point writes into the table. */
#define KVO_AUTH_TABLE_VERSION  1
#define KVO_AUTH_PLUGIN_TYPE    0

/* Buffer sizes of kvoldap_whoami_fn's outputs. */
#define KVO_AUTH_AUTHID_BUFSIZE 256
#define KVO_AUTH_USERID_BUFSIZE 256

/* The host's log function; its result is ignored. */
typedef int32_t (*kvo_auth_log_fn)(int32_t level, const char *message, int32_t length);

/* Slot 1: the AuthID of the operating-system user running the client. */
typedef int32_t (*kvo_auth_whoami_fn)(
    char *authid,            /* 1  out, KVO_AUTH_AUTHID_BUFSIZE bytes */
    int32_t *authid_len,     /* 2  out, without the NUL */
    char *userid,            /* 3  out, KVO_AUTH_USERID_BUFSIZE bytes */
    int32_t *userid_len,     /* 4  out, counts the NUL */
    int32_t userid_type,     /* 5  not read */
    char *domain,            /* 6  out, set to an empty text */
    int32_t *domain_len,     /* 7  out, set to 0 */
    int32_t *domain_type,    /* 8  out, set to 0 */
    const char *name_space,  /* 9  not read */
    int32_t name_space_len,  /* 10 not read */
    void *reserved,          /* 11 not read */
    char **error_message,    /* 12 out */
    int32_t *error_message_len); /* 13 out */

/* Slot 2: is this password right for this user ID? Texts are given by
 * length and need no NUL. */
typedef int32_t (*kvo_auth_check_password_fn)(
    const char *userid,          /* 1 */
    int32_t userid_len,          /* 2 */
    int32_t userid_type,         /* 3  not read */
    const char *group,           /* 4  not read */
    int32_t group_len,           /* 5  not read */
    const char *password,        /* 6 */
    int32_t password_len,        /* 7 */
    const char *new_password,    /* 8  a change is not supported */
    int32_t new_password_len,    /* 9 */
    const char *database,        /* 10 not read */
    int32_t database_len,        /* 11 not read */
    uint32_t check_flags,        /* 12 */
    void **token,                /* 13 out, may be NULL */
    char **error_message,        /* 14 out */
    int32_t *error_message_len); /* 15 out */

/* Slot 3: releases a token handed out by check_password. */
typedef int32_t (*kvo_auth_free_token_fn)(void *token, char **error_message,
                                          int32_t *error_message_len);
/* Slot 4: releases a message handed out by any call. */
typedef int32_t (*kvo_auth_free_error_message_fn)(char *message);
/* Slot 5: the host is done with the plug-in. */
typedef int32_t (*kvo_auth_terminate_fn)(char **error_message, int32_t *error_message_len);

/* The table the host passes to the entry point, in slot order. */
typedef struct kvo_auth_functions {
  int32_t version;                              /* KVO_AUTH_TABLE_VERSION */
  int32_t plugin_type;                          /* KVO_AUTH_PLUGIN_TYPE */
  void (*reserved)(void);                       /* slot 0, always NULL */
  kvo_auth_whoami_fn whoami;                    /* slot 1 */
  kvo_auth_check_password_fn check_password;    /* slot 2 */
  kvo_auth_free_token_fn free_token;            /* slot 3 */
  kvo_auth_free_error_message_fn free_error_message; /* slot 4 */
  kvo_auth_terminate_fn terminate;              /* slot 5 */
} kvo_auth_functions;

/* What a successful password check with check flag 4 hands the host. */
#define KVO_AUTH_TOKEN_EYECATCHER "KVO-LDAP-PLUGIN"
typedef struct kvoldapToken {
  char eyecatcher[16];      /* KVO_AUTH_TOKEN_EYECATCHER and a NUL */
  void *session;            /* the bound search session, left open */
  char user_dn[1025];       /* DN of the user's entry */
  uint32_t authid_len;      /* 0 when there is no AuthID */
  char authid[256];         /* the user's AuthID, empty when none */
} kvoldapToken;

/* The entry point's name and type, for dlsym. */
#define KVO_AUTH_ENTRY_POINT "kvosecClientAuthPluginInit"
#define KVO_AUTH_MARKER      "vazaThisIsAKvoLibrary"
typedef int32_t (*kvo_auth_init_fn)(int32_t api_version, kvo_auth_functions *functions,
                                    kvo_auth_log_fn log, char **error_message,
                                    int32_t *error_message_len);

#if defined(__GNUC__)
#define KVO_AUTH_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define KVO_AUTH_PLUGIN_EXPORT
#endif

/* The module's only two exports. */
KVO_AUTH_PLUGIN_EXPORT int32_t kvosecClientAuthPluginInit(int32_t api_version, kvo_auth_functions *functions,
                                                          kvo_auth_log_fn log, char **error_message,
                                                          int32_t *error_message_len);
KVO_AUTH_PLUGIN_EXPORT extern const int32_t vazaThisIsAKvoLibrary;

#ifdef __cplusplus
}
#endif

#endif
