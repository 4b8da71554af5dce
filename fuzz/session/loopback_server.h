// An in-process LDAP "server" on 127.0.0.1 for fuzzing: one thread, one
// listener for the whole process. Each run hands it a script (how many
// request PDUs to read before each piece of bytes to send); the first
// connection of the run gets the script, any later one is closed at once.
// Every wait is a poll of at most kSliceMs, and the run's end (the client
// has unbound) stops whatever is left, so a run never outlasts its client.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dz::fuzz {

struct ServerPiece {
  int phase = 0;            // sent once the client has reached this phase
  int requests_before = 0;  // whole request PDUs to read first
  std::string bytes;        // then written as they are
};

struct ServerScript {
  std::vector<ServerPiece> pieces;
  bool hold_open = false;  // after the last piece: keep the connection (no FIN)
  bool reset = false;      // after the last piece: a reset (RST), not a FIN
};

class LoopbackServer {
 public:
  static LoopbackServer &instance();
  int port() const { return port_; }

  // Arms the server for one run; call before the client connects.
  void begin(ServerScript script);
  // The client has finished waiting for the pieces so far: pieces of the
  // next phase may go. A client that waits for an answer never gets a piece
  // that answers a later request, and the server never waits for a request
  // the client cannot send yet.
  void advance();
  // The client is done (its connections are closed): wait until the server
  // has let go of every connection of the run. False when it did not within
  // a few seconds, which is a hang in the harness, not in the library.
  bool end();

 private:
  LoopbackServer();
  void loop();
  void run_job();
  void serve(int fd);
  bool read_request(int fd);
  bool send_all(int fd, const std::string &bytes);
  void drain(int fd);
  bool client_done();
  bool wait_phase(int phase);

  void wake();
  int wait_fd(int fd, short events);

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // readable while the client has news (a phase, its end)
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool job_ready_ = false;
  bool client_done_ = false;
  bool server_done_ = true;
  int phase_ = 0;
  ServerScript script_;
  std::thread thread_;
};

}  // namespace dz::fuzz
