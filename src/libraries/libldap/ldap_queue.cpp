// Arrival queue: the socket reader appends without the table lock; rows are
// filled from it only by a thread that holds the table lock.
#include "libldap/ldap_queue.h"

#include "libdebug/debug.h"
#include "libldap/ldap_message.h"
#include "libldap/ldap_table.h"

namespace {

constexpr char kSourcePath[] = "src/libraries/libldap/ldap_queue.cpp";

// Detaches the whole queue under the queue lock; NULL when it is empty or
// the lock fails (traced by the caller's message).
LDAPMessage *take_queue(LDAPMsgTable *table, bool *locked) {
  *locked = dzpt_mutex_lock(&table->mt_qlock) == 0;
  if (!*locked) return nullptr;
  LDAPMessage *head = table->mt_qhead;
  table->mt_qhead = nullptr;
  table->mt_qtail = nullptr;
  LDAP_MUTEX_UNLOCK(&table->mt_qlock);
  return head;
}

}  // namespace

namespace dz {

int put_msg_in_queue(LDAPMsgTable *table, LDAPMessage *msg) {
  if (table == nullptr || msg == nullptr) return LDAP_PARAM_ERROR;
  if (LDAP_MUTEX_LOCK(&table->mt_qlock) != LDAP_SUCCESS) return LDAP_COULD_NOT_LOCK;
  msg->msg_next = nullptr;
  if (table->mt_qtail != nullptr)
    table->mt_qtail->msg_next = msg;
  else
    table->mt_qhead = msg;
  table->mt_qtail = msg;
  LDAP_MUTEX_UNLOCK(&table->mt_qlock);
  return LDAP_SUCCESS;
}

void flush_queue(LDAPMsgTable *table) {
  if (table == nullptr) return;
  bool locked;
  LDAPMessage *msg = take_queue(table, &locked);
  if (!locked) {
    LDAP_TRACE(LDAP_DBG_ERROR, "flush_queue: failed to lock queue!\n");
    return;
  }
  while (msg != nullptr) {
    LDAPMessage *next = msg->msg_next;
    msg->msg_next = nullptr;
    if (put_msg_in_table(table, msg) != LDAP_SUCCESS) free_msg(msg, 0);
    msg = next;
  }
}

}  // namespace dz

extern "C" {

void ldap_queue_discard(LDAPMsgTable *table) {
  bool locked;
  LDAPMessage *msg = take_queue(table, &locked);
  if (msg != nullptr) free_msg(msg, 1);
}

}  // extern "C"
