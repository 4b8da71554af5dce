/*
 * Accepts TCP connections on one thread and plays a script against each on a thread of its own.
 * The step builders only fill in PeerStep values; run_script() interprets them later, moving bytes
 * from the socket through pending into received, and whole messages into pdus and the context that
 * reply builders see. mu_ guards the connection list, threads, errors and done count, while a
 * connection's own mu guards what the test thread reads of it. Blocking waits look at stopping_
 * between slices, so stop() can simply set it and join.
 */
#include "scripted_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ldap_pdu.h"

namespace dz::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every blocking wait is cut into slices this long so that stop() is seen.
constexpr milliseconds kSlice{50};
constexpr size_t kMaxPdu = 1 << 20;

}  // namespace

namespace step {

PeerStep read_bytes(size_t n, milliseconds timeout) {
  PeerStep s;
  s.kind = PeerStep::Kind::read_bytes;
  s.count = n;
  s.time = timeout;
  return s;
}

PeerStep read_pdu(milliseconds timeout) {
  PeerStep s;
  s.kind = PeerStep::Kind::read_pdu;
  s.time = timeout;
  return s;
}

// make runs on the connection's thread when the step is reached, not when the script is built, so
// it sees the message ID of a PDU read earlier in the same script.
PeerStep reply(std::function<std::string(const PeerContext&)> make) {
  PeerStep s;
  s.kind = PeerStep::Kind::send;
  s.bytes = std::move(make);
  return s;
}

PeerStep send(std::string bytes) {
  return reply([b = std::move(bytes)](const PeerContext&) { return b; });
}

// A send() step with a piece size and a pause: 10 bytes with piece 4 go out as 4, 4 and 2, with
// the delay before the second and the third.
PeerStep send_pieces(std::string bytes, size_t piece, milliseconds delay) {
  PeerStep s = send(std::move(bytes));
  s.count = piece;
  s.time = delay;
  return s;
}

// The message ID is looked up when the step runs; without an earlier read_pdu() it is still -1.
PeerStep bind_response(int result_code, std::string text) {
  return reply([result_code, t = std::move(text)](const PeerContext& c) {
    return pdu::bind_response(c.last_message_id, result_code, t);
  });
}

PeerStep search_done(int result_code, std::string text) {
  return reply([result_code, t = std::move(text)](const PeerContext& c) {
    return pdu::search_done(c.last_message_id, result_code, "", t);
  });
}

PeerStep notice_of_disconnection(int result_code, std::string text) {
  return send(pdu::notice_of_disconnection(result_code, text));
}

PeerStep wait(milliseconds time) {
  PeerStep s;
  s.kind = PeerStep::Kind::wait;
  s.time = time;
  return s;
}

PeerStep close() {
  PeerStep s;
  s.kind = PeerStep::Kind::close;
  return s;
}

PeerStep reset() {
  PeerStep s;
  s.kind = PeerStep::Kind::reset;
  return s;
}

PeerStep never_answer() {
  PeerStep s;
  s.kind = PeerStep::Kind::never_answer;
  return s;
}

PeerStep expect_close(milliseconds timeout) {
  PeerStep s;
  s.kind = PeerStep::Kind::expect_close;
  s.time = timeout;
  return s;
}

}  // namespace step

// Held by both conns_ and the serving thread, so its records stay readable after the script has
// ended. fd, pending, context and step belong to the serving thread once it runs and are used
// without a lock.
struct ScriptedPeer::Connection {
  size_t index = 0;
  UniqueFd fd;
  std::string pending;  // read from the socket, not yet taken by a step
  PeerContext context;
  size_t step = 0;  // the one running
  // Read by the test thread while the connection's thread runs.
  mutable std::mutex mu;
  std::string received;
  std::vector<PeerPdu> pdus;
};

namespace {

enum class Io { ok, timeout, eof, stopped, error };

const char* io_text(Io r) {
  switch (r) {
    case Io::ok: return "ok";
    case Io::timeout: return "timed out";
    case Io::eof: return "the client closed the connection";
    case Io::stopped: return "the peer was stopped";
    case Io::error: return "socket error";
  }
  return "?";
}

}  // namespace

ScriptedPeer::ScriptedPeer(Script script) : ScriptedPeer(std::move(script), Options{}) {}

// The wrapper hands out a copy of the script per connection, so connection threads share no steps.
ScriptedPeer::ScriptedPeer(Script script, Options options)
    : ScriptedPeer(ScriptFor([s = std::move(script)](size_t) { return s; }), std::move(options)) {}

ScriptedPeer::ScriptedPeer(ScriptFor scripts) : ScriptedPeer(std::move(scripts), Options{}) {}

ScriptedPeer::ScriptedPeer(ScriptFor scripts, Options options)
    : options_(std::move(options)), scripts_(std::move(scripts)) {
  listener_ = listen_tcp(options_.address, 0, port_);
  // Started last, because accept_loop() uses listener_ and the other members at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedPeer::~ScriptedPeer() { stop(); }

std::string ScriptedPeer::host_port() const {
  // A colon marks an IPv6 address, which needs brackets to keep the port apart: ::1 with port 4000
  // gives [::1]:4000.
  bool v6 = options_.address.find(':') != std::string::npos;
  return (v6 ? "[" + options_.address + "]" : options_.address) + ":" + std::to_string(port_);
}

std::string ScriptedPeer::uri() const { return "ldap://" + host_port(); }

// The acceptor is joined first, so that no thread is added after the swap. The others are joined
// without mu_, because serve() takes it at its end and would deadlock. A second call finds nothing
// left to join.
void ScriptedPeer::stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  listener_.reset();
}

void ScriptedPeer::add_error(const std::string& e) {
  std::lock_guard<std::mutex> lock(mu_);
  errors_.push_back(e);
}

void ScriptedPeer::accept_loop() {
  while (!stopping_) {
    if (!wait_readable(listener_.get(), kSlice)) continue;
    UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // conns_ never shrinks, so the limit counts connections accepted over the peer's whole life,
    // not those open at once.
    if (conns_.size() >= options_.max_connections) {
      errors_.push_back("connection beyond max_connections refused");
      continue;  // fd closes here
    }
    auto conn = std::make_shared<Connection>();
    conn->index = conns_.size();
    conn->context.connection = conn->index;
    conn->fd = std::move(fd);
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { serve(conn); });
    cv_.notify_all();
  }
}

namespace {

// Reads more into conn.pending until it holds `need` bytes or the deadline passes.
template <class Conn>
Io fill(Conn& conn, size_t need, Clock::time_point deadline, const std::atomic<bool>& stopping) {
  // recv may bring in more than was asked for; the surplus stays in pending for the next step. If
  // pending already holds enough, the result is ok even past the deadline.
  char buf[8192];
  while (conn.pending.size() < need) {
    if (stopping) return Io::stopped;
    auto now = Clock::now();
    if (now >= deadline) return Io::timeout;
    // duration_cast rounds down, so with 0.4 ms left the slice would be 0 and the loop would spin;
    // the extra millisecond makes it 1.
    auto slice = std::min<milliseconds>(kSlice, std::chrono::duration_cast<milliseconds>(deadline - now) + 1ms);
    if (!wait_readable(conn.fd.get(), slice)) continue;
    ssize_t n = recv(conn.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Io::eof;
    if (n < 0) return Io::error;
    conn.pending.append(buf, static_cast<size_t>(n));
  }
  return Io::ok;
}

bool sleep_unless_stopped(milliseconds time, const std::atomic<bool>& stopping) {
  auto deadline = Clock::now() + time;
  while (!stopping) {
    auto now = Clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<milliseconds>(
        kSlice, std::chrono::duration_cast<milliseconds>(deadline - now) + 1ms));
  }
  return false;
}

// Orderly close: FIN first, then a short drain so that unread client data
// does not turn the close into a reset.
void close_gracefully(UniqueFd& fd) {
  if (!fd.valid()) return;
  shutdown(fd.get(), SHUT_WR);
  char buf[4096];
  // The drain ends after 200 ms in all, or sooner when 20 ms pass in silence, so a client that
  // keeps sending cannot hold the thread.
  auto deadline = Clock::now() + 200ms;
  while (Clock::now() < deadline && wait_readable(fd.get(), 20ms)) {
    if (recv(fd.get(), buf, sizeof buf, 0) <= 0) break;
  }
  fd.reset();
}

}  // namespace

void ScriptedPeer::serve(std::shared_ptr<Connection> conn) {
  // A script or reply builder that throws must not take the test process down.
  try {
    run_script(*conn);
  } catch (const std::exception& e) {
    add_error("connection " + std::to_string(conn->index) + " step " + std::to_string(conn->step) + ": " +
              e.what());
  }
  // Also reached after a throw. If a close or reset step already gave up the fd, this returns at
  // once.
  close_gracefully(conn->fd);
  std::lock_guard<std::mutex> lock(mu_);
  // Counted after the close, so wait_done() returning true means that those connections are closed
  // as well.
  ++done_;
  cv_.notify_all();
}

void ScriptedPeer::run_script(Connection& c) {
  Connection* conn = &c;
  // Runs on this connection's thread without a lock, so a script factory may be called for several
  // connections at once.
  Script script = scripts_(conn->index);
  auto take = [&](size_t n) {
    std::string bytes = conn->pending.substr(0, n);
    conn->pending.erase(0, n);
    std::lock_guard<std::mutex> lock(conn->mu);
    conn->received += bytes;
    return bytes;
  };
  auto fail = [&](size_t i, const std::string& what) {
    add_error("connection " + std::to_string(conn->index) + " step " + std::to_string(i) + ": " + what);
  };

  // A break inside a case leaves only the switch, so a failing step sets i to script.size() to end
  // the loop. A close or reset step ends it through the fd check, and later steps do not run.
  for (size_t i = 0; i < script.size() && conn->fd.valid() && !stopping_; ++i) {
    conn->step = i;
    const PeerStep& s = script[i];
    switch (s.kind) {
      case PeerStep::Kind::read_bytes: {
        Io r = fill(*conn, s.count, Clock::now() + s.time, stopping_);
        if (r != Io::ok) {
          fail(i, "reading " + std::to_string(s.count) + " bytes: " + io_text(r));
          i = script.size();
          break;
        }
        take(s.count);
        break;
      }
      case PeerStep::Kind::read_pdu: {
        auto deadline = Clock::now() + s.time;
        pdu::Header h;
        Io r = Io::ok;
        // Two bytes are the shortest BER header, a tag and one length byte. For 30 81 80 the
        // second byte announces another length byte, so need grows to one more than is there and
        // the header is parsed again. Header and content share one deadline.
        size_t need = 2;
        for (;;) {
          r = fill(*conn, need, deadline, stopping_);
          if (r != Io::ok) break;
          pdu::Parse p = pdu::parse_header(conn->pending, kMaxPdu, h);
          if (p == pdu::Parse::bad) {
            r = Io::error;
            break;
          }
          if (p == pdu::Parse::ok) {
            r = fill(*conn, h.total(), deadline, stopping_);
            break;
          }
          need = conn->pending.size() + 1;
        }
        if (r != Io::ok) {
          fail(i, std::string("reading a PDU: ") + (r == Io::error ? "malformed BER header" : io_text(r)));
          i = script.size();
          break;
        }
        PeerPdu p;
        p.bytes = take(h.total());
        pdu::message_info(p.bytes, p.message_id, p.op_tag);
        conn->context.last_message_id = p.message_id;
        conn->context.last_op_tag = p.op_tag;
        // take() locks the same non-recursive mutex, so this lock has to come after that call.
        std::lock_guard<std::mutex> lock(conn->mu);
        conn->pdus.push_back(std::move(p));
        break;
      }
      case PeerStep::Kind::send: {
        std::string bytes = s.bytes(conn->context);
        // For empty bytes piece is 0 as well, but then the loop body never runs, so off cannot get
        // stuck.
        size_t piece = s.count == 0 ? bytes.size() : s.count;
        for (size_t off = 0; off < bytes.size(); off += piece) {
          if (off > 0 && !sleep_unless_stopped(s.time, stopping_)) break;
          if (!send_all(conn->fd.get(), bytes.substr(off, piece))) {
            fail(i, std::string("sending: ") + std::strerror(errno));
            i = script.size();
            break;
          }
        }
        break;
      }
      case PeerStep::Kind::wait:
        sleep_unless_stopped(s.time, stopping_);
        break;
      case PeerStep::Kind::close:
        close_gracefully(conn->fd);
        break;
      case PeerStep::Kind::reset: {
        // Lingering switched on with a time of zero makes the close drop unsent data and send RST
        // instead of FIN.
        linger l{1, 0};
        setsockopt(conn->fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        conn->fd.reset();
        break;
      }
      case PeerStep::Kind::never_answer:
      case PeerStep::Kind::expect_close: {
        bool hold = s.kind == PeerStep::Kind::never_answer;
        auto deadline = Clock::now() + (hold ? options_.hold_limit : s.time);
        // Read and record everything, as it comes, until the client closes.
        Io r = Io::ok;
        // Asking for one byte more than pending holds returns as soon as anything arrives. A slice
        // that times out is not the end; taking the bytes after each one lets received() show them
        // while the step still waits.
        do {
          r = fill(*conn, conn->pending.size() + 1, std::min(deadline, Clock::now() + kSlice), stopping_);
          take(conn->pending.size());
        } while ((r == Io::ok || r == Io::timeout) && Clock::now() < deadline);
        // For never_answer() running into hold_limit is a normal end, so only expect_close()
        // reports an error.
        if (!hold && r != Io::eof) fail(i, std::string("waiting for the client to close: ") + io_text(r));
        if (r == Io::eof) conn->fd.reset();
        break;
      }
    }
  }
}

size_t ScriptedPeer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

bool ScriptedPeer::wait_for_connections(size_t n, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return conns_.size() >= n; });
}

bool ScriptedPeer::wait_done(size_t n, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_ >= n; });
}

// mu_ is held just long enough to find the connection, so copying a long record does not block the
// acceptor. An unknown index gives the same empty string as a connection that read nothing.
std::string ScriptedPeer::received(size_t connection) const {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (connection >= conns_.size()) return {};
    c = conns_[connection];
  }
  std::lock_guard<std::mutex> lock(c->mu);
  return c->received;
}

std::vector<PeerPdu> ScriptedPeer::pdus(size_t connection) const {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (connection >= conns_.size()) return {};
    c = conns_[connection];
  }
  std::lock_guard<std::mutex> lock(c->mu);
  return c->pdus;
}

std::vector<std::string> ScriptedPeer::errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}

}  // namespace dz::test
