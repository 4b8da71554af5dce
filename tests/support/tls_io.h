// I/O callbacks for the SSL toolkit's tests: they move the toolkit's bytes
// over a non-blocking socket, waiting with poll up to a time-out, and
// count how the toolkit used them. The toolkit hands them its copy of a
// TlsIoData (its user data buffer).
#pragma once
#include <cstdint>

namespace dz::test {

struct TlsIoData {
  int32_t key = 0x5a454b31;  // "ZEK1": tells the record from stray user data
  int32_t timeout_ms = 5000;  // one wait; then the call fails with EIO
  int32_t no_wait = 0;        // 1: a single recv/send, would-block passed up
  int32_t handshake_cmds = 0; // socket-options calls with 900
  int32_t data_cmds = 0;      // socket-options calls with 901
  int32_t reads = 0, writes = 0;
  int32_t timed_out = 0;
};

// The layout of the toolkit's I/O table (read, write, none, socket options,
// none, none), so that the support library needs no toolkit header.
struct TlsIoTable {
  int (*read)(int fd, char* buffer, int length, void* user_data);
  int (*write)(int fd, const char* buffer, int length, void* user_data);
  void* unused1;
  int (*ioctl)(int fd, int command, void* user_data);
  void* unused2;
  void* unused3;
};

// The table of the poll-based callbacks above.
TlsIoTable* tls_io_table();

}  // namespace dz::test
