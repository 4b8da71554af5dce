// The per-socket record the raw-byte callbacks work from, and the pieces of
// their time accounting. Internal to libldap; the record's layout is what
// the toolkit stores as buffer 200 of a secure socket.
#ifndef DZ_LIBLDAP_LDAP_SSL_SOCKIO_H
#define DZ_LIBLDAP_LDAP_SSL_SOCKIO_H

#include <cstdint>

#include "libldap/ldap_ssl_state.h"

namespace dz::ssl {

inline constexpr int32_t kRecordKey = -1;
inline constexpr int32_t kHandshakeState = ZEK_IO_SOCKET_HANDSHAKE;  // 900
inline constexpr int32_t kDataState = ZEK_IO_SOCKET_DATA;            // 901
inline constexpr int32_t kServerEnv = 1;
inline constexpr int32_t kClientEnv = 2;
inline constexpr int32_t kSslPortConn = 1;
inline constexpr int32_t kStartTlsConn = 2;

// Callback results below -1, mapped to -1 with EIO before the toolkit sees them.
inline constexpr int kSelectTimedOut = -2;
inline constexpr int kHandshakeTimeUsedUp = -3;

// Trace mask bits of the record.
inline constexpr uint32_t kTraceRecord = 0x1;
inline constexpr uint32_t kTracePoll = 0x2;
inline constexpr uint32_t kTraceDataTimeout = 0x4;
inline constexpr uint32_t kTraceWaiting = 0x8;
inline constexpr uint32_t kTraceLeaving = 0x10;
inline constexpr uint32_t kTraceImmediate = 0x40;
inline constexpr uint32_t kTraceQuiet = 0x100;

struct ZekTime {
  int32_t sec;
  int32_t usec;
};

struct ZekUserData {
  int32_t key;  // kRecordKey: tells a record from the older text form
  int32_t state;
  ZekTime ioTimeout;  // one wait; both below 1: no limit
  ZekTime rem;        // handshake time left in the current call, as last noted
  ZekTime blockTime;  // traced only
  uint32_t trace;
  int32_t connType;
  int32_t envType;
  int32_t readStats[2];
  int32_t writeStats[2];
  int32_t readExtra;
  int32_t writeExtra;
  int32_t readWouldBlock;
  int32_t writeWouldBlock;
  int32_t readLoops;
  int32_t writeLoops;
};

// The two loops behind the callbacks: count moved in *count; the result is
// the count, 0 (peer closed), -1 (errno set), kSelectTimedOut or
// kHandshakeTimeUsedUp (errno EIO).
int ssl_read(int fd, char *buffer, int length, void *user_data, int *count);
int ssl_write(int fd, const char *buffer, int length, void *user_data, int *count);

int client_ssl_read(int fd, char *buffer, int length, void *user_data);
int client_ssl_write(int fd, const char *buffer, int length, void *user_data);
int client_setSocketOpts(int fd, int command, void *user_data);

// A record as setZekUserData stores it, without storing it: fresh when
// record is null, the type's template applied (built on first use).
ZekUserData initZekUserData(const ZekUserData *record, int build, int conn_type, int env_type);

// The time accounting of a handshake wait: start and remaining are changed
// in place. True when the remaining time is used up. A clock that went
// backwards changes nothing and never uses the time up.
bool account_time(ZekTime now, ZekTime *start, ZekTime *remaining);

// The data time-out in seconds (process-wide).
int32_t data_timeout();

namespace testing {
// Forgets the templates and the data time-out, so that a test can build
// them again from changed variables.
void reset_sockio_state();
}  // namespace testing

}  // namespace dz::ssl

#endif
