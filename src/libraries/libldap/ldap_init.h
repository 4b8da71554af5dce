// Creating sessions and connection records, validating sessions and
// counting operations in and out.
#ifndef DZ_LIBLDAP_LDAP_INIT_H
#define DZ_LIBLDAP_LDAP_INIT_H

#include "libldap/ldap_int.h"

#ifdef __cplusplus
extern "C" {
#endif

/* New, unconnected connection record with a message table of `rows` rows
 * (host NULL: "localhost"); NULL on failure. Freed with ldap_free_connections. */
LDAPConn *ldap_lc_init(const char *host, int port, int rows);

/* 1 when ld is a live session, 0 when not (traced; ends the process when
 * DIDIZUVO_HANDLE_INVALID_LEVEL is above 0). NULL is invalid without a trace. */
int ldap_validate_ld(LDAP *ld);

/* Every public call brackets its work with these two. Start gives 0,
 * LDAP_PARAM_ERROR (invalid session, or an unbind has started) or
 * LDAP_COULD_NOT_LOCK. */
int ldap_start_operation(LDAP *ld);
void ldap_end_operation(LDAP *ld);

/* New element for a request (for_reading 0) or a response to be read (1)
 * with the session's UTF-8 switch and protocol version; NULL with session
 * error LDAP_NO_MEMORY on failure. Reads the two under ld_lock, so the
 * caller must not hold it. */
BerElement *ldap_alloc_ber(LDAP *ld, int for_reading);

/* Socket start/stop balance of ldap_init and ldap_ld_free (no other effect). */
void ldap_sockets_start(void);
void ldap_sockets_stop(void);
int ldap_sockets_active(void);

#ifdef __cplusplus
}

namespace dz::ldap {

// A call counted on the session from its start to end() or the end of the
// scope, however the scope is left: a thread cancelled inside the call
// unwinds through it, and an unbind must not wait for it forever.
class OperationScope {
 public:
  explicit OperationScope(LDAP *ld) : ld_(ld), status_(ldap_start_operation(ld)) {}
  ~OperationScope() { end(); }
  OperationScope(const OperationScope &) = delete;
  OperationScope &operator=(const OperationScope &) = delete;
  // ldap_start_operation's answer; the call is counted only when it is 0.
  int status() const { return status_; }
  bool started() const { return status_ == LDAP_SUCCESS; }
  void end() {
    if (started() && !ended_) ldap_end_operation(ld_);
    ended_ = true;
  }

 private:
  LDAP *ld_;
  int status_;
  bool ended_ = false;
};

}  // namespace dz::ldap
#endif

#endif
