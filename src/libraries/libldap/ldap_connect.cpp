// Connections of a session: resolving, connecting with a time-out, walking
// the host list, the per-thread binding, connections for referrals, and
// closing.
#include "libldap/ldap_connect.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "liblber/fber_io.h"
#include "libdebug/debug.h"
#include "libldap/ldap_clientosutils.h"
#include "libldap/ldap_free.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_table.h"

namespace {

// Opens, finds and closes the connections of a session. open_ldap_connection_why walks the host
// list: each usable entry goes through open_connection_why, which resolves the name and tries its
// addresses, then through finish_entry, which adds SSL and non-blocking mode, and the first entry
// to pass both ends the walk. Reasons for failures travel up in an LDAPConnectFailure and are
// published with the walk. get_connection reuses or creates connections in the ld_servers list
// under ld_conn_lock, while the per-thread bindings have their own ld_thread_lock. Ports are in
// network byte order below open_ldap_connection_why and in host order above it.
constexpr char kSourcePath[] = "src/libraries/libldap/ldap_connect.cpp";

/* ---- why a connect failed ---- */

void note(LDAPConnectFailure *why, int reason, int detail) {
  // Callers that do not want a reason, such as wex_getaddrinfo, pass null.
  if (why == nullptr) return;
  why->cf_reason = reason;
  why->cf_detail = detail;
}

void note_resolver_failure(LDAPConnectFailure *why, int gai_rc) {
  // Only EAI_SYSTEM gives errno a meaning here, but it is taken at once, before anything else can
  // change it.
  int saved = errno;
  switch (gai_rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      note(why, LDAP_ATTEMPT_NAME_NOT_FOUND, 0);
      break;
    case EAI_SYSTEM:
      note(why, LDAP_ATTEMPT_SYSTEM, saved);
      break;
    default:
      note(why, LDAP_ATTEMPT_NAME_LOOKUP, gai_rc);
  }
}

void note_connect_failure(LDAPConnectFailure *why, int err) {
  if (err == ECONNREFUSED)
    note(why, LDAP_ATTEMPT_REFUSED, err);
  else if (err == ETIMEDOUT)
    note(why, LDAP_ATTEMPT_TIMED_OUT, err);
  else
    note(why, LDAP_ATTEMPT_SYSTEM, err);
}

/* ---- connecting one socket ---- */

// Result of a connect that was started: waits for it to finish.
int finish_connect(int sd, const struct timeval *timeout) {
  // A socket whose connect is under way becomes writable when the attempt ends, whether it
  // succeeded or failed. That is why a positive result is not yet success and SO_ERROR is read
  // below.
  int rc = fber_poll_one(sd, POLLOUT, fber_timeout_ms(timeout), nullptr);
  if (rc < 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "Error - hlx_connect: select failed errno %d\n", errno);
    return -1;
  }
  if (rc == 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "hlx_connect: select timed out\n");
    // poll sets no errno on a time-out. This value is what lets note_connect_failure report "timed
    // out".
    errno = ETIMEDOUT;
    return -1;
  }
  LDAP_TRACE(LDAP_DBG_CONN, "hlx_connect: select rc=%d\n", rc);
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (getsockopt(sd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
    LDAP_TRACE(LDAP_DBG_CONN, "hlx_connect: getsockopt FAILED errno=%d\n", errno);
    return -1;
  }
  LDAP_TRACE(LDAP_DBG_CONN, "hlx_connect: so_error=%d\n", so_error);
  if (so_error != 0) {
    // Hands the outcome on through errno, so callers treat a late failure just like one reported
    // by connect itself.
    errno = so_error;
    return -1;
  }
  return 0;
}

int connect_without_limit(int sd, const struct sockaddr *addr, socklen_t addrlen) {
  if (connect(sd, addr, addrlen) == 0) return 0;
  // An interrupted connect goes on in the background; wait for its end.
  if (errno == EINTR) return finish_connect(sd, nullptr);
  return -1;
}

// Non-blocking for the wait; blocking again afterwards unless the caller
// makes the socket non-blocking next anyway.
int connect_with_limit(int sd, const struct sockaddr *addr, socklen_t addrlen, const struct timeval *timeout,
                       bool restore_blocking) {
  int flags = 0;
  // The old flags are kept so that switching back needs no second F_GETFL.
  if (set_socket_nb_sd_saving(sd, &flags) != 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "hlx_connect: failed to set socket to non blocking\n");
    return -1;
  }
  int result;
  if (connect(sd, addr, addrlen) == 0) {
    LDAP_TRACE(LDAP_DBG_API, "Connect returned rc=%d\n", 0);
    // A connect can complete at once, for example to a local address, and then there is nothing to
    // wait for.
    result = 0;
  } else if (errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EINTR) {
    LDAP_TRACE(LDAP_DBG_API, "hlx_connect - connect rc = %d\n", errno);
    // The attempt goes on in the background in all three cases. Calling connect again would not
    // restart it, so its end is awaited instead.
    result = finish_connect(sd, timeout);
  } else {
    LDAP_TRACE(LDAP_DBG_API, "Connect returned rc=%d\n", errno);
    result = -1;
  }
  if (!restore_blocking) return result;
  // Switching back may overwrite errno, which the caller still needs to explain a failed connect.
  int saved = errno;
  set_socket_blocking_sd_from(sd, flags);
  errno = saved;
  return result;
}

int connect_socket(int sd, const struct sockaddr *addr, socklen_t addrlen, const struct timeval *timeout,
                   bool restore_blocking) {
  LDAP_TRACE(LDAP_DBG_API, "hlx_connect: socket(%d), address(%p), address_len(%d), connect_to(%p)\n", sd,
             static_cast<const void *>(addr), static_cast<int>(addrlen), static_cast<const void *>(timeout));
  // Without a time-out the socket never leaves its blocking mode, so restore_blocking has no
  // effect on this path.
  if (timeout == nullptr) return connect_without_limit(sd, addr, addrlen);
  return connect_with_limit(sd, addr, addrlen, timeout, restore_blocking);
}

void trace_local_port(int sd) {
  if (!LDAP_TRACE_ON()) return;
  int port = ldap_socket_local_port(sd);
  if (port < 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ERROR: getsockname() FAILED for sd=%d, errno=%d\n", sd, errno);
    LDAP_TRACE(LDAP_DBG_API, "open_connection: sd=%d, port=ERROR\n", sd);
  } else {
    LDAP_TRACE(LDAP_DBG_API, "open_connection: sd=%d, port=%d\n", sd, port);
  }
}

/* ---- the host-list walk ---- */

// Copy of the session's connect time-out (option 70); false when none.
bool copy_connect_timeout(LDAP *ld, struct timeval *out) {
  // The value is copied under the lock, so the walk can use it for its whole length even if the
  // option is changed meanwhile. If the lock cannot be taken, the walk runs as if no time-out were
  // set.
  LDAP_MUTEX_GUARD(guard, &ld->ld_lock);
  if (!guard.locked()) return false;
  bool have = ld->ld_conn_timeout != nullptr;
  if (have) *out = *ld->ld_conn_timeout;
  return have;
}

bool session_uses_ssl(LDAP *ld) { return ld->ld_ssl_enabled == 1; }

void drop_socket(Sockbuf *sb) {
  ldap_close_socket(sb->sb_sd);
  // With -1 stored, a second drop_socket does nothing, since ldap_close_socket ignores negative
  // descriptors.
  sb->sb_sd = -1;
}

// Makes the socket just connected to entry usable: SSL when the session
// asks for it, non-blocking mode. 0 or an LDAP result code (socket closed).
// The SSL layer verifies the certificate against the entry's host.
int finish_entry(LDAP *ld, LDAPConn *lc, const LDAPHostEntry &entry, LDAPConnectFailure *why) {
  Sockbuf *sb = &lc->lconn_sb;
  if (session_uses_ssl(ld)) {
    LDAP_TRACE(LDAP_DBG_CONN, "open_ldap_connection: SSL In use! setting nonBlocking mode\n");
    // Set ahead of the SSL set-up, which therefore starts on a non-blocking socket. The call
    // further down covers sessions without SSL and, if the flag is still set, changes nothing.
    set_socket_nb_sd(sb->sb_sd);
    int rc = dz::open_ssl_connection(ld, sb, entry.he_host, entry.he_port);
    if (rc != LDAP_SUCCESS) {
      LDAP_TRACE(LDAP_DBG_API, "open_ldap_connection: open_ssl_connection failed with rc=%d\n", rc);
      note(why, LDAP_ATTEMPT_SSL_FAILED, 0);
      drop_socket(sb);
      return rc;
    }
  }
  if (set_socket_nb_sd(sb->sb_sd) != 0) {
    note(why, LDAP_ATTEMPT_SYSTEM, errno);
    // The layer above the socket is closed while its descriptor is still open; drop_socket then
    // closes the descriptor.
    fber_sockbuf_close_layer(sb);
    drop_socket(sb);
    return LDAP_CONNECT_ERROR;
  }
  return LDAP_SUCCESS;
}

// An ldaps entry promises SSL: on a session without it the entry is never
// connected at all, so nothing (not even a bind DN) leaves in the clear.
// On an SSL session every entry is secured by finish_entry.
bool skip_for_ssl(LDAP *ld, const LDAPHostEntry &entry) {
  if (entry.he_scheme != LDAP_HOST_SCHEME_LDAPS || session_uses_ssl(ld)) return false;
  LDAP_TRACE(LDAP_DBG_CONN, "open_ldap_connection: ldaps entry (%s:%d) skipped: an ldaps URL needs an SSL session\n",
             entry.he_host, entry.he_port);
  return true;
}

struct WalkFree {
  // Lets a unique_ptr own the record until ldap_conn_walk_publish takes it over through release().
  void operator()(struct ldap_conn_walk *walk) const { ldap_conn_walk_free(walk); }
};
using WalkRecord = std::unique_ptr<struct ldap_conn_walk, WalkFree>;

void record(const WalkRecord &walk, const LDAPHostEntry &entry, int index, int reason, int detail = 0) {
  ldap_conn_walk_add(walk.get(), entry.he_host, entry.he_port, index,
                     entry.he_scheme == LDAP_HOST_SCHEME_LDAPS, LDAPConnectFailure{reason, detail});
}

bool default_conn_is_secure(LDAP *ld) {
  // Either sign is enough: SSL enabled for the session, or a default connection whose socket
  // buffer is already secured.
  if (ld->ld_ssl_enabled == 1) return true;
  LDAPConn *def = ld->ld_defconn;
  return def != nullptr && fber_sockbuf_is_secure(&def->lconn_sb);
}

bool same_first_address(const struct addrinfo *a, const struct addrinfo *b) {
  // Compares whole socket addresses, so the port counts as well as the IP address. Only the first
  // address of each list is looked at; two hosts that share just a later address do not match.
  return a != nullptr && b != nullptr && a->ai_addrlen == b->ai_addrlen &&
         std::memcmp(a->ai_addr, b->ai_addr, a->ai_addrlen) == 0;
}

int resolve_why(const char *host, int port, struct addrinfo **res, LDAPConnectFailure *why) {
  LDAP_TRACE(LDAP_DBG_API, "wex_getaddrinfo: host(%s), port(%d), res(%p)\n", host ? host : "NULL", port,
             static_cast<void *>(res));
  if (res == nullptr) return LDAP_PARAM_ERROR;
  *res = nullptr;
  // Holds the longest accepted name plus its final zero. The array starts zeroed, so the memcpy
  // below needs no terminator of its own.
  char name[LDAP_MAX_HOST_NAME + 1] = {};
  if (host != nullptr) {
    size_t len = std::strlen(host);
    if (len > LDAP_MAX_HOST_NAME) {
      LDAP_TRACE(LDAP_DBG_ERROR, "wex_getaddrinfo: host name of %lu bytes is too long\n",
                 static_cast<unsigned long>(len));
      note(why, LDAP_ATTEMPT_NAME_TOO_LONG, 0);
      return LDAP_SERVER_DOWN;
    }
    std::memcpy(name, host, len);
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With no host the lookup is for a local address to listen on, not for a server.
  if (host == nullptr) hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  char service[20];
  // The port comes in network order with a host but in host order without one. On a little-endian
  // machine 389 (0x0185) arrives as 34049 (0x8501), and ntohs gives 389 back for the service text.
  int service_port = host != nullptr ? ntohs(static_cast<uint16_t>(port)) : port;
  std::snprintf(service, sizeof service, "%d", service_port);
  int rc = getaddrinfo(host != nullptr ? name : nullptr, service, &hints, res);
  // Kept apart from the other resolver errors because it says nothing about the server: the caller
  // gets LDAP_NO_MEMORY instead of LDAP_SERVER_DOWN.
  if (rc == EAI_MEMORY) {
    *res = nullptr;
    note(why, LDAP_ATTEMPT_NO_MEMORY, 0);
    return LDAP_NO_MEMORY;
  }
  if (rc != 0) {
    LDAP_TRACE(LDAP_DBG_API, "getaddrinfo failed. \n");
    *res = nullptr;
    note_resolver_failure(why, rc);
    return LDAP_SERVER_DOWN;
  }
  LDAP_TRACE(LDAP_DBG_API, "wex_getaddrinfo: rc=%d\n", rc);
  return LDAP_SUCCESS;
}

// A literal address needs no resolver: glibc's getaddrinfo would give the
// same single stream address, after parsing it through inet_aton and
// allocating the list. Anything else (names, inet_aton's short forms,
// scoped IPv6) goes to getaddrinfo. port is in network byte order.
struct LiteralAddress {
  sockaddr_storage storage{};
  // Points into storage once literal_address has filled it, so a filled object must stay where it
  // is: a copy would still refer to the original.
  addrinfo info{};
};

bool literal_address(const char *host, int port, LiteralAddress *out) {
  if (host == nullptr) return false;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&out->storage);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out->storage);
  if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = static_cast<in_port_t>(port);
    out->info.ai_addrlen = sizeof *v4;
  } else if (std::strchr(host, '%') == nullptr && inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = static_cast<in_port_t>(port);
    out->info.ai_addrlen = sizeof *v6;
  } else {
    return false;
  }
  out->info.ai_family = out->storage.ss_family;
  out->info.ai_socktype = SOCK_STREAM;
  out->info.ai_protocol = IPPROTO_TCP;
  // ai_next keeps its initial null, so this acts as a list of one for the loop in
  // open_connection_why.
  out->info.ai_addr = reinterpret_cast<sockaddr *>(&out->storage);
  return true;
}

}  // namespace

namespace dz {

int wex_getaddrinfo(const char *host, int port, struct addrinfo **res) {
  return resolve_why(host, port, res, nullptr);
}

int hlx_connect(int sd, const struct sockaddr *addr, socklen_t addrlen, const struct timeval *timeout) {
  return connect_socket(sd, addr, addrlen, timeout, true);
}

int open_connection(Sockbuf *sb, const char *host, int port, const struct timeval *timeout) {
  return open_connection_why(sb, host, port, timeout, nullptr);
}

int open_connection_why(Sockbuf *sb, const char *host, int port, const struct timeval *timeout,
                        LDAPConnectFailure *why, bool leave_nonblocking) {
  LDAP_TRACE(LDAP_DBG_API, "open_connection: entered sb(%p) host(%s) port(%d)\n", static_cast<void *>(sb),
             host ? host : "NULL", ntohs(static_cast<uint16_t>(port)));
  if (sb == nullptr) return LDAP_PARAM_ERROR;
  // Stored before any later return, so a failed call leaves no old descriptor number behind in sb.
  sb->sb_sd = -1;
  if (host != nullptr && host[0] == '/') {
    LDAP_TRACE(LDAP_DBG_API, "open_connection: returning rc=%d\n", LDAP_SERVER_DOWN);
    note(why, LDAP_ATTEMPT_NOT_A_HOST, 0);
    return LDAP_SERVER_DOWN;
  }
  LiteralAddress literal;
  // Stays null for a literal address. Only this list may go to freeaddrinfo, since list may point
  // at the object on the stack.
  struct addrinfo *resolved = nullptr;
  struct addrinfo *list = &literal.info;
  int rc = LDAP_SUCCESS;
  if (!literal_address(host, port, &literal)) {
    rc = resolve_why(host, port, &resolved, why);
    list = resolved;
  }
  if (rc != LDAP_SUCCESS) {
    LDAP_TRACE(LDAP_DBG_API, "open_connection: returning rc=%d\n", rc);
    return rc;
  }
  // The answer if the list is empty. After that the last address tried decides: a failed socket
  // call gives LDAP_CONNECT_ERROR, a failed connect gives LDAP_SERVER_DOWN.
  rc = LDAP_SERVER_DOWN;
  int sd = -1;
  for (struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    // SOCK_CLOEXEC keeps the descriptor from being passed on to a program started with exec.
    sd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sd < 0) {
      LDAP_TRACE(LDAP_DBG_API, "Connect_to_host:Return code from socket call s=%i, errno=%i\n", sd, errno);
      note(why, LDAP_ATTEMPT_SYSTEM, errno);
      rc = LDAP_CONNECT_ERROR;
      continue;
    }
    int on = 1;
    // Neither this option nor the next is needed to talk to the server, so a failure is traced and
    // the connect goes ahead.
    if (setsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
      LDAP_TRACE(LDAP_DBG_API, "connect_to_host: setsockopt failed. errno = %d\n", errno);
    // Each request is written whole; Nagle would hold the first one after a
    // handshake's last record for the server's delayed ACK (about 40 ms).
    if (setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
      LDAP_TRACE(LDAP_DBG_API, "connect_to_host: TCP_NODELAY failed. errno = %d\n", errno);
    if (connect_socket(sd, ai->ai_addr, ai->ai_addrlen, timeout, !leave_nonblocking) == 0) {
      LDAP_TRACE(LDAP_DBG_API, "open_connect: connect successful\n");
      rc = LDAP_SUCCESS;
      break;
    }
    // Saved before the trace and the close, both of which may change errno.
    int err = errno;
    LDAP_TRACE(LDAP_DBG_ERROR, "open_connection: [2]connect failed %d\n", err);
    note_connect_failure(why, err);
    rc = LDAP_SERVER_DOWN;
    ldap_close_socket(sd);
    // If this was the last address, -1 is what ends up in sb_sd.
    sd = -1;
  }
  sb->sb_sd = sd;
  if (resolved != nullptr) freeaddrinfo(resolved);
  if (sd >= 0) trace_local_port(sd);
  LDAP_TRACE(LDAP_DBG_API, "open_connection: returning rc=%d\n", rc);
  return rc;
}

int open_ldap_connection(LDAP *ld, LDAPConn *lc) { return open_ldap_connection_why(ld, lc, nullptr); }

int open_ldap_connection_why(LDAP *ld, LDAPConn *lc, const char **why_text) {
  // Static text, so the pointer given out in why_text stays valid and must not be freed.
  static const char kSslNeeded[] = "an ldaps URL needs an SSL session: ldaps host-list entries are never connected without SSL";
  if (why_text != nullptr) *why_text = nullptr;
  LDAP_TRACE(LDAP_DBG_API, "open_ldap_connection: ld(%p), lc(%p)\n", static_cast<void *>(ld),
             static_cast<void *>(lc));
  if (ld == nullptr || lc == nullptr) return LDAP_PARAM_ERROR;
  // The walk reads a copy of its own, which is freed once the loop is over.
  char *hosts = ldap_strdup(lc->lconn_host);
  if (hosts == nullptr) return LDAP_NO_MEMORY;
  struct timeval limit;
  bool have_limit = copy_connect_timeout(ld, &limit);
  WalkRecord walk(ldap_conn_walk_new());

  // With no usable entry at all nothing was contacted.
  int rc = LDAP_SERVER_DOWN;
  bool skipped_ldaps = false;
  const char *cursor = hosts;
  LDAPHostEntry entry;
  // Unusable and skipped entries are numbered too, so "entry 2" in the text is the second position
  // in the list as configured.
  for (int index = 1;; index++) {
    int got = ldap_next_host_entry(&cursor, lc->lconn_port, &entry);
    if (got == 0) break;
    if (got < 0) {
      ldap_conn_walk_add(walk.get(), nullptr, 0, index, 0, LDAPConnectFailure{LDAP_ATTEMPT_UNUSABLE, 0});
      rc = LDAP_CONNECT_ERROR;
      // The loop simply asks for the next entry, so it relies on ldap_next_host_entry having moved
      // the cursor past the bad one.
      continue;
    }
    if (skip_for_ssl(ld, entry)) {
      record(walk, entry, index, LDAP_ATTEMPT_SSL_NEEDED);
      skipped_ldaps = true;
      rc = LDAP_SERVER_DOWN;
      continue;
    }
    // A starting value, so that a failure which notes no reason is still recorded with a defined
    // one.
    LDAPConnectFailure why{LDAP_ATTEMPT_SYSTEM, 0};
    // finish_entry makes the socket non-blocking: a timed connect need not
    // make it blocking in between.
    rc = open_connection_why(&lc->lconn_sb, entry.he_host, htons(static_cast<uint16_t>(entry.he_port)),
                             have_limit ? &limit : nullptr, &why, true);
    if (rc == LDAP_SUCCESS) rc = finish_entry(ld, lc, entry, &why);
    if (rc != LDAP_SUCCESS) {
      record(walk, entry, index, why.cf_reason, why.cf_detail);
      continue;
    }
    record(walk, entry, index, LDAP_ATTEMPT_CONNECTED);
    // entry is reused and local, so the name is copied. If the copy fails, lconn_peer_host is null
    // and the connection is used all the same.
    char *peer = ldap_strdup(entry.he_host);
    free(lc->lconn_peer_host);
    lc->lconn_peer_host = peer;
    // Done last, with release order: a thread that reads 1 through ldap_conn_is_connected also
    // sees the socket and the peer name stored before it.
    __atomic_store_n(&lc->lconn_connected, 1, __ATOMIC_RELEASE);
    break;
  }
  free(hosts);
  // Happens on success and failure alike, so the session's record describes this walk and not an
  // earlier one.
  ldap_conn_walk_publish(ld, walk.release());
  // Given whenever the walk failed and an ldaps entry was skipped, even if the last failure came
  // from another host.
  if (rc != LDAP_SUCCESS && skipped_ldaps && why_text != nullptr) *why_text = kSslNeeded;
  return rc;
}

}  // namespace dz

extern "C" {

void ldap_close_connection_io(LDAPConn *lc) {
  if (lc == nullptr) return;
  Sockbuf *sb = &lc->lconn_sb;
  // No unbind request goes out: the server learns of the end from the close.
  fber_sockbuf_close_layer(sb);
  drop_socket(sb);
  fber_sockbuf_release(sb);
  __atomic_store_n(&lc->lconn_connected, 0, __ATOMIC_RELEASE);
}

void ldap_conn_mark_closed(LDAPConn *lc) {
  // Sets a flag and leaves the socket open. From then on get_connection passes this connection
  // over.
  if (lc != nullptr) __atomic_store_n(&lc->lconn_closed, 1, __ATOMIC_RELEASE);
}

// Unlike ldap_conn_mark_closed, this reads lc without a check, so it must not be null.
int ldap_conn_is_closed(const LDAPConn *lc) { return __atomic_load_n(&lc->lconn_closed, __ATOMIC_ACQUIRE); }

int ldap_conn_is_connected(const LDAPConn *lc) { return __atomic_load_n(&lc->lconn_connected, __ATOMIC_ACQUIRE); }

/* ---- which connection a thread uses ---- */

}  // extern "C"

namespace dz {

LDAPConn *get_default_connection(LDAP *ld) {
  if (ld == nullptr) return nullptr;
  // With no thread bound to a connection of its own, the default is returned without taking the
  // lock. The acquire load pairs with the release stores in set_thread_connection.
  if (__atomic_load_n(&ld->ld_thread_conns, __ATOMIC_ACQUIRE) == nullptr) return ld->ld_defconn;
  if (dzpt_mutex_lock(&ld->ld_thread_lock) != 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "get_default_connection: FATAL ERRRO  - Unable to get lock at File %s, Line %d\n",
               kSourcePath, __LINE__);
    return nullptr;
  }
  // Remains the answer for a thread that has no entry in the list.
  LDAPConn *lc = ld->ld_defconn;
  uint32_t self = ldap_thread_id();
  for (LDAPThreadConn *tc = ld->ld_thread_conns; tc != nullptr; tc = tc->tc_next) {
    if (tc->tc_thread == self) {
      lc = tc->tc_conn;
      break;
    }
  }
  LDAP_MUTEX_UNLOCK(&ld->ld_thread_lock);
  return lc;
}

int set_thread_connection(LDAP *ld, LDAPConn *lc) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  LDAP_MUTEX_GUARD(guard, &ld->ld_thread_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(ld, guard.status(), nullptr, nullptr);
    return guard.status();
  }
  uint32_t self = ldap_thread_id();
  // A thread has at most one entry. A non-null lc updates or adds it, a null lc removes it, and
  // removing a missing entry is a success that changes nothing.
  LDAPThreadConn *entry = ld->ld_thread_conns;
  while (entry != nullptr && entry->tc_thread != self) entry = entry->tc_next;

  int rc = LDAP_SUCCESS;
  if (lc != nullptr && entry != nullptr) {
    entry->tc_conn = lc;
  } else if (lc != nullptr) {
    entry = static_cast<LDAPThreadConn *>(calloc(1, sizeof *entry));
    if (entry == nullptr) {
      rc = LDAP_NO_MEMORY;
    } else {
      entry->tc_thread = self;
      entry->tc_conn = lc;
      entry->tc_next = ld->ld_thread_conns;
      if (entry->tc_next != nullptr) entry->tc_next->tc_prev = entry;
      // The entry is complete before it becomes the head, because get_default_connection looks at
      // the head without the lock.
      __atomic_store_n(&ld->ld_thread_conns, entry, __ATOMIC_RELEASE);
    }
  } else if (entry != nullptr) {
    if (entry->tc_prev != nullptr)
      entry->tc_prev->tc_next = entry->tc_next;
    else
      __atomic_store_n(&ld->ld_thread_conns, entry->tc_next, __ATOMIC_RELEASE);
    if (entry->tc_next != nullptr) entry->tc_next->tc_prev = entry->tc_prev;
    free(entry);
  }
  guard.unlock();
  // The session error is set only after guard.unlock(), so ld_thread_lock is not held during that
  // call.
  if (rc != LDAP_SUCCESS) ldap_set_lderrno(ld, rc, nullptr, nullptr);
  return rc;
}

}  // namespace dz

extern "C" {

/* ---- connections for referrals ---- */

}  // extern "C"

namespace dz {

int connection_matches(LDAPConn *lc, const char *host, int port, struct addrinfo **cache, int *cached) {
  if (lc == nullptr || host == nullptr || lc->lconn_host == nullptr) return 0;
  // The same name and port need no lookup.
  if (lc->lconn_port == port && std::strcmp(lc->lconn_host, host) == 0) return 1;
  struct addrinfo *mine = nullptr;
  if (wex_getaddrinfo(lc->lconn_host, htons(static_cast<uint16_t>(lc->lconn_port)), &mine) != LDAP_SUCCESS) {
    LDAP_TRACE(LDAP_DBG_API, "wex_getaddrinfo failed for connection\n");
    return 0;
  }
  // Marked before the lookup, so a failure is remembered as well: cache stays null, later calls do
  // not ask the resolver again, and same_first_address answers false.
  if (!*cached) {
    *cached = 1;
    if (wex_getaddrinfo(host, htons(static_cast<uint16_t>(port)), cache) != LDAP_SUCCESS) {
      LDAP_TRACE(LDAP_DBG_ERROR, "wex_getaddrinfo failed for host/port\n");
      *cache = nullptr;
    }
  }
  int match = same_first_address(mine, *cache) ? 1 : 0;
  freeaddrinfo(mine);
  return match;
}

LDAPConn *get_connection(LDAP *ld, const char *host, int port, int create, int *err, int from_default) {
  int ignored;
  if (err == nullptr) err = &ignored;
  *err = LDAP_SUCCESS;
  if (ld == nullptr) {
    *err = LDAP_PARAM_ERROR;
    return nullptr;
  }
  // A null host asks for the default connection, whatever port and create say.
  if (host == nullptr) return ld->ld_defconn;
  // Both values mean that no port was given: 636 is used if the default connection is secure,
  // otherwise 389.
  if (port == -1 || port == -2) port = default_conn_is_secure(ld) ? LDAPS_PORT : LDAP_PORT;

  struct addrinfo *cache = nullptr;
  LDAPConn *found = nullptr;
  {
    LDAP_MUTEX_GUARD(guard, &ld->ld_conn_lock);
    if (!guard.locked()) {
      ldap_set_lderrno(ld, guard.status(), nullptr, nullptr);
      *err = guard.status();
      return nullptr;
    }
    // The search starts at the head of ld_servers only when from_default is 1; otherwise the first
    // connection in the list is left out.
    LDAPConn *start = from_default == 1 ? ld->ld_servers : (ld->ld_servers ? ld->ld_servers->lconn_next : nullptr);
    int cached = 0;
    for (LDAPConn *known = start; known != nullptr && found == nullptr; known = known->lconn_next) {
      // A connection that failed once is never used again.
      if (ldap_conn_is_closed(known)) continue;
      // The port is compared first because connection_matches may have to ask the resolver, which
      // is pointless when the ports differ.
      if (known->lconn_port == port && connection_matches(known, host, port, &cache, &cached)) found = known;
    }
  }
  // One lookup of the wanted host serves the whole search, so its list is freed here once and not
  // in connection_matches.
  if (cache != nullptr) freeaddrinfo(cache);
  if (found != nullptr || create != 1) return found;

  LDAPConn *lc = ldap_lc_init(host, port, LDAP_REFERRAL_TABLE_ROWS);
  if (lc == nullptr) {
    *err = LDAP_NO_MEMORY;
    return nullptr;
  }
  lc->lconn_ld = ld;
  // Connecting may take long, so it is done without ld_conn_lock and other threads can go on
  // searching the list.
  int rc = open_ldap_connection(ld, lc);
  if (rc != LDAP_SUCCESS) {
    *err = rc;
    ldap_free_connection(lc);
    return nullptr;
  }
  LDAP_MUTEX_GUARD(guard, &ld->ld_conn_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(ld, guard.status(), nullptr, nullptr);
    *err = guard.status();
    // Not linked into the list yet, so no one else knows of this connection and it must be freed
    // here.
    ldap_free_connection(lc);
    return nullptr;
  }
  // New connections go to the end, which keeps the first one in place for searches that leave it
  // out.
  LDAPConn **tail = &ld->ld_servers;
  while (*tail != nullptr) tail = &(*tail)->lconn_next;
  *tail = lc;
  return lc;
}

void release_connection(LDAP *ld, LDAPConn *lc) {
  // The default connection is never released this way, even when a referral search returned it.
  if (ld == nullptr || lc == nullptr || lc == ld->ld_defconn) return;
  LDAPMsgTable *table = lc->lconn_table;
  if (table == nullptr) return;
  bool idle;
  {
    LDAP_MUTEX_GUARD(guard, &table->mt_lock);
    if (!guard.locked()) {
      ldap_set_lderrno(ld, guard.status(), nullptr, nullptr);
      return;
    }
    // Idle means that all rows are free: with 8 rows, mt_free of 7 means one request still uses
    // the connection.
    idle = table->mt_free == static_cast<int32_t>(table->mt_size);
  }
  // A connection with rows in use stays in the list (freed with the
  // session); unlinked, nothing would ever free it.
  if (!idle) {
    ldap_conn_mark_closed(lc);
    return;
  }
  LDAP_MUTEX_GUARD(guard, &ld->ld_conn_lock);
  if (!guard.locked()) {
    ldap_set_lderrno(ld, guard.status(), nullptr, nullptr);
    return;
  }
  // Stays false if lc is not in the list, for example because another call has already unlinked
  // it. Only the call that unlinks it frees it, so it is not freed twice.
  bool unlinked = false;
  for (LDAPConn **link = &ld->ld_servers; *link != nullptr; link = &(*link)->lconn_next) {
    if (*link == lc) {
      *link = lc->lconn_next;
      lc->lconn_next = nullptr;
      unlinked = true;
      break;
    }
  }
  // Once unlinked, lc can no longer be found through the list, so freeing it does not need the
  // lock.
  guard.unlock();
  if (unlinked) ldap_free_connection(lc);
}

}  // namespace dz
