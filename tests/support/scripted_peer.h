// A scripted TCP peer for fault tests: it listens on a loopback port and,
// for every connection it accepts, runs a script of steps (read, send, send
// in pieces, wait, close, hang, ...) on a thread of its own. Every step is
// bounded; the destructor stops everything and joins the threads.
//
//   ScriptedPeer peer({step::read_pdu(), step::bind_response(0),
//                      step::read_pdu(), step::notice_of_disconnection()});
//   connect to peer.host_port() ...
//   EXPECT_TRUE(peer.wait_done(1, 5s));
//   EXPECT_TRUE(peer.errors().empty());
//
// After the last step the connection is closed (use never_answer() to hold
// it open instead).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_net.h"

namespace dz::test {

using namespace std::chrono_literals;

// One LDAPMessage that the peer read.
struct PeerPdu {
  int message_id = -1;
  uint8_t op_tag = 0;  // e.g. pdu::kBindRequest
  std::string bytes;
};

// What a step sees of its connection.
struct PeerContext {
  size_t connection = 0;     // 0 for the first accepted connection
  int last_message_id = -1;  // of the last PDU read_pdu() took in
  uint8_t last_op_tag = 0;
};

struct PeerStep {
  enum class Kind { read_bytes, read_pdu, send, wait, close, reset, never_answer, expect_close };
  Kind kind = Kind::wait;
  size_t count = 0;  // read_bytes: how many; send: piece size (0 = all at once)
  std::chrono::milliseconds time{0};  // read timeout, delay between pieces, wait time
  std::function<std::string(const PeerContext&)> bytes;  // send
};

namespace step {

// Reads exactly n bytes; an error when they do not come within the time.
PeerStep read_bytes(size_t n, std::chrono::milliseconds timeout = 5s);
// Reads one whole BER element (tag, definite length, content; at most 1 MiB).
PeerStep read_pdu(std::chrono::milliseconds timeout = 5s);
PeerStep send(std::string bytes);
// Sends in pieces of `piece` bytes with `delay` before each piece after the first.
PeerStep send_pieces(std::string bytes, size_t piece, std::chrono::milliseconds delay);
// Sends what `make` builds from the context, e.g. an answer that echoes the
// message ID of the request just read.
PeerStep reply(std::function<std::string(const PeerContext&)> make);
// Answers the last PDU read with a BindResponse / SearchResultDone.
PeerStep bind_response(int result_code = 0, std::string text = "");
PeerStep search_done(int result_code = 0, std::string text = "");
// An unsolicited ExtendedResponse with message ID 0 and the notice OID.
PeerStep notice_of_disconnection(int result_code = 52, std::string text = "the server is going away");
PeerStep wait(std::chrono::milliseconds time);
PeerStep close();  // orderly close (FIN)
PeerStep reset();  // abortive close (RST)
// Keeps the connection open and reads (discarding nothing: it is recorded)
// without ever answering, until the client closes or the peer stops.
PeerStep never_answer();
// Waits for the client to close its side; an error when it does not.
PeerStep expect_close(std::chrono::milliseconds timeout = 5s);

}  // namespace step

class ScriptedPeer {
 public:
  using Script = std::vector<PeerStep>;
  using ScriptFor = std::function<Script(size_t connection)>;

  struct Options {
    std::string address = "127.0.0.1";  // or "::1"
    size_t max_connections = 64;        // later ones are closed at once, as an error
    std::chrono::milliseconds hold_limit = 60s;  // longest never_answer()
  };

  explicit ScriptedPeer(Script script);  // the same script for every connection
  ScriptedPeer(Script script, Options options);
  explicit ScriptedPeer(ScriptFor scripts);  // a script chosen per connection
  ScriptedPeer(ScriptFor scripts, Options options);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  const std::string& address() const { return options_.address; }
  uint16_t port() const { return port_; }
  std::string host_port() const;  // "127.0.0.1:PORT" or "[::1]:PORT"
  std::string uri() const;        // "ldap://" + host_port()

  size_t connections() const;
  // Until n connections were accepted / ran their scripts to the end.
  bool wait_for_connections(size_t n, std::chrono::milliseconds timeout) const;
  bool wait_done(size_t n, std::chrono::milliseconds timeout) const;

  std::string received(size_t connection) const;  // every byte read on it
  std::vector<PeerPdu> pdus(size_t connection) const;
  // "connection 0 step 2: no PDU within 5000 ms", ...
  std::vector<std::string> errors() const;

  // Closes the listener and every connection, joins the threads. Idempotent.
  void stop();

 private:
  struct Connection;
  void accept_loop();
  void serve(std::shared_ptr<Connection> conn);
  void run_script(Connection& conn);
  void add_error(const std::string& e);

  Options options_;
  ScriptFor scripts_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<std::thread> threads_;
  std::vector<std::string> errors_;
  size_t done_ = 0;
  std::thread acceptor_;
};

}  // namespace dz::test
