/* Finding directory servers through DNS (SRV, TXT and CNAME records) and a
 * local server cache file. */
#ifndef DIDIZUVO_LDAP_DNS_H
#define DIDIZUVO_LDAP_DNS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Search modes. */
#define LDAP_LOCATE_CACHE_THEN_DNS 0
#define LDAP_LOCATE_CACHE_ONLY     1
#define LDAP_LOCATE_DNS_ONLY       2

/* DNS transports. */
#define LDAP_LOCATE_AUTO_TRANSPORT 0 /* UDP, then TCP */
#define LDAP_LOCATE_UDP_ONLY       1
#define LDAP_LOCATE_TCP_ONLY       2

/* Replica kinds and security flags of a server. */
#define LDAP_LOCATE_REPLICA_UNKNOWN 0
#define LDAP_LOCATE_MASTER          1
#define LDAP_LOCATE_REPLICA         2
#define LDAP_LOCATE_SECURITY_UNKNOWN 0
#define LDAP_LOCATE_NON_SSL          1 /* found as an ldap:// URL */
#define LDAP_LOCATE_SSL              2 /* found as an ldaps:// URL */

/* The cache file used when a request names none. */
#define LDAP_LOCATE_DEFAULT_CACHE_FILE "/etc/ldap_server_info.conf"

/* What a caller wants found. A null request counts as one with every field
 * zero or null. Lists are arrays of texts ending with a null pointer. */
typedef struct server_request {
  int srq_mode;                 /* LDAP_LOCATE_CACHE_THEN_DNS, ... */
  const char *srq_cache_file;   /* null: LDAP_LOCATE_DEFAULT_CACHE_FILE */
  void *srq_unused;             /* not read */
  const char *srq_service_key;  /* null: "ldap", then "_ldap" */
  const char *srq_net_domain;   /* null: from the system; "": none */
  char **srq_name_servers;      /* null: from the system */
  char **srq_dns_domains;       /* null: from the system */
  int srq_transport;            /* LDAP_LOCATE_AUTO_TRANSPORT, ... */
  int srq_timeout;              /* seconds for one DNS wait or connect; 0: 10 */
  const char *srq_dn;           /* servers must hold it; null: any */
  const char *srq_label;        /* null: "tcp", then "_tcp" */
} server_request;

/* One server found; the list is doubly linked. */
typedef struct server_info {
  char *si_host;
  uint16_t si_port;             /* 389 when none was given */
  char *si_suffix;              /* naming context, or null */
  char *si_service;             /* service name it was found under */
  char *si_domain;              /* DNS domain it was found in */
  uint32_t si_replica;          /* LDAP_LOCATE_REPLICA_UNKNOWN, ... */
  uint32_t si_security;         /* LDAP_LOCATE_SECURITY_UNKNOWN, ... */
  uint16_t si_priority;
  uint16_t si_weight;
  char *si_vendor;              /* or null */
  char *si_info;                /* or null */
  struct server_info *si_prev;
  struct server_info *si_next;
} server_info;

/* Finds servers. Stores the first of the list (null when none) in *out.
 * 0; LDAP_DNS_TRUNCATED when some DNS answer was truncated (the list is
 * stored too); LDAP_DNS_SERVERS_FOUND when none were found; or
 * LDAP_PARAM_ERROR, LDAP_NO_MEMORY, LDAP_LOCAL_ERROR, LDAP_CONNECT_ERROR,
 * LDAP_DNS_INVALID_DATA, LDAP_DNS_NO_DOMAIN, LDAP_DNS_CONF_FILE_ERROR. */
int ldap_server_locate(const server_request *request, server_info **out);

/* Frees a whole list and its texts; null is accepted. */
void ldap_server_free_list(server_info *list);

/* Writes a list as a cache file (null path: the default), with expiry as a
 * UNIX time (0: never expires). The file is replaced as a whole. 0,
 * LDAP_PARAM_ERROR for a server that no cache line can hold, or
 * LDAP_DNS_CONF_FILE_ERROR when the file cannot be written. */
int ldap_server_cache_save(const server_info *list, const char *path, unsigned long expiry);

/* The host list of the servers found: "host" or "host:port" separated by
 * blanks. With ssl set servers known to be non-SSL are left out, otherwise
 * servers known to be SSL ones. Null on failure or when no server
 * qualified; free the text with ldap_memfree. */
char *auto_server_locate(const server_request *request, int ssl);

#ifdef __cplusplus
}
#endif

#endif
