// Socket helpers shared by the connection layer, the writer and the reader.
#include "liblber/fber_time.h"
#include "libldap/ldap_clientosutils.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libdebug/debug.h"

namespace {

// Switches sockets between blocking and non-blocking mode, reads their local port for traces and
// closes them. The switches all end in this function, which changes only O_NONBLOCK, keeps the
// other file flags and makes no system call when the mode is already right. They return 0 or an
// errno value, while the port helper returns -1 and leaves the reason in errno. The saving and
// "from" variants are a pair: the flags given by the first must be handed to the second.
int apply_nonblocking_flag(int sd, int flags, bool on) {
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && fcntl(sd, F_SETFL, wanted) < 0) return errno;
  return 0;
}

int set_nonblocking_flag(int sd, bool on) {
  int flags = fcntl(sd, F_GETFL, 0);
  if (flags < 0) return errno;
  return apply_nonblocking_flag(sd, flags, on);
}

}  // namespace

namespace dz {

int set_socket_blocking_sd(int sd) {
  int rc = set_nonblocking_flag(sd, false);
  if (rc != 0) LDAP_TRACE(LDAP_DBG_ERROR, "set_socket_blocking_sd: failed to set socket non-blocking, rc=%d\n", rc);
  return rc;
}

int set_socket_nb_sd(int sd) {
  int rc = set_nonblocking_flag(sd, true);
  if (rc != 0) LDAP_TRACE(LDAP_DBG_ERROR, "set_socket_nb_sd: failed to set socket non-blocking, rc=%d\n", rc);
  return rc;
}

int set_socket_nb_sd_saving(int sd, int *flags) {
  *flags = fcntl(sd, F_GETFL, 0);
  int rc = *flags < 0 ? errno : apply_nonblocking_flag(sd, *flags, true);
  if (rc != 0) LDAP_TRACE(LDAP_DBG_ERROR, "set_socket_nb_sd: failed to set socket non-blocking, rc=%d\n", rc);
  return rc;
}

int set_socket_blocking_sd_from(int sd, int flags) {
  // O_NONBLOCK is added because the saved flags predate the switch. With saved flags of 2, the
  // call compares 2 | O_NONBLOCK with the wanted 2 and sets 2; passing plain 2 would look
  // unchanged and leave the socket non-blocking. A socket that was non-blocking to begin with also
  // ends up blocking.
  int rc = apply_nonblocking_flag(sd, flags | O_NONBLOCK, false);
  if (rc != 0) LDAP_TRACE(LDAP_DBG_ERROR, "set_socket_blocking_sd: failed to set socket non-blocking, rc=%d\n", rc);
  return rc;
}

int set_socket_nb(Sockbuf *sb) { return sb == nullptr ? EINVAL : set_socket_nb_sd(sb->sb_sd); }

}  // namespace dz

extern "C" {

int ldap_socket_local_port(int sd) {
  // sockaddr_storage is large enough for either address family, so one call serves IPv4 and IPv6.
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(sd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port);
  // getsockname succeeded, so errno must be set by hand for the caller to have a reason.
  errno = EAFNOSUPPORT;
  return -1;
}

int ldap_trace_socket_entry(const char *who, int sd) {
  // Spares the getsockname call when nobody would see its result.
  if (!LDAP_TRACE_ON()) return 0;
  int port = ldap_socket_local_port(sd);
  if (port < 0) {
    LDAP_TRACE(LDAP_DBG_ERROR, "ERROR: getsockname() FAILED for sd=%d, errno=%d\n", sd, errno);
    LDAP_TRACE(LDAP_DBG_API, "%s entered for sd=%d, port=ERROR\n", who, sd);
    return -1;
  }
  LDAP_TRACE(LDAP_DBG_API, "%s entered for sd=%d, port=%d\n", who, sd, port);
  return 0;
}

void ldap_close_socket(int sd) {
  if (sd < 0) return;
  // shutdown ends the connection itself, even if another descriptor refers to the same socket;
  // close alone would only drop this descriptor.
  shutdown(sd, SHUT_RDWR);
  close(sd);
}

void ldap_now(struct timeval *tv) { fber_now(tv); }

void ldap_timeval_sub(const struct timeval *a, const struct timeval *b, struct timeval *out) {
  fber_timeval_sub(a, b, out);
}

}  // extern "C"
