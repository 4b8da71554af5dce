// Handshakes per second: the toolkit (its BIO over poll-based callbacks,
// its own library context, its session cache) against a plain OpenSSL
// client on a blocking socket, both verifying the chain and host name,
// both sending one request and reading the reply so that TLS 1.3 tickets
// arrive. "Full" servers refuse resumption (-no_cache -no_ticket);
// "Resumed" servers allow it and the client offers its last session.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "openssl_server.h"
#include "slapd_fixture.h"
#include "toolkit_fixture.h"

namespace dz::test {
namespace {

const std::string kGet = "GET / HTTP/1.0\r\n\r\n";

enum Mode { kFull = 0, kResumed = 1 };
enum Proto { kTls13 = 0, kTls12 = 1 };

std::vector<std::string> server_opts(Mode m, Proto p) {
  std::vector<std::string> o = {p == kTls12 ? "-tls1_2" : "-tls1_3"};
  if (m == kFull) o.insert(o.end(), {"-no_cache", "-no_ticket"});
  return o;
}

// One s_server per mode and protocol for the whole run.
OpensslServer& server(Mode m, Proto p) {
  static std::unique_ptr<OpensslServer> servers[2][2];
  auto& s = servers[m][p];
  if (!s) s = std::make_unique<OpensslServer>(server_args(test_certs().server_cert(), test_certs().server_key(), server_opts(m, p)));
  return *s;
}

void toolkit_client(benchmark::State& state) {
  Mode m = static_cast<Mode>(state.range(0));
  Proto p = static_cast<Proto>(state.range(1));
  uint16_t port = server(m, p).port();
  ZekEnv env;
  EnvOptions o;
  o.keydb = test_certs().keydb_ca_only();
  env.configure(o);
  if (env.init() != ZEK_OK) {
    state.SkipWithError("environment init failed");
    return;
  }
  int64_t reused = 0;
  for (auto _ : state) {
    ZekSoc soc(env.get(), port);
    soc.set_host("localhost");
    if (soc.handshake() != ZEK_OK) {
      state.SkipWithError("handshake failed");
      return;
    }
    int r = 0;
    zek_attribute_get_numeric_value(soc.get(), ZEK_SESSION_REUSED, &r);
    reused += r;
    std::string reply;
    soc.exchange(kGet, reply);
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["resumed"] = static_cast<double>(reused) / static_cast<double>(state.iterations());
}

// Runs op on a non-blocking socket, waiting with poll as the toolkit's
// callbacks do; true when it succeeded.
template <typename Op>
bool drive(SSL* ssl, int fd, Op op) {
  for (;;) {
    int r = op();
    if (r > 0) return true;
    int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    struct pollfd p = {fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (poll(&p, 1, 5000) <= 0) return false;
  }
}

void plain_run(benchmark::State& state, OSSL_LIB_CTX* libctx) {
  Mode m = static_cast<Mode>(state.range(0));
  Proto p = static_cast<Proto>(state.range(1));
  uint16_t port = server(m, p).port();
  SSL_CTX* ctx = SSL_CTX_new_ex(libctx, nullptr, TLS_client_method());
  SSL_CTX_load_verify_file(ctx, test_certs().ca_cert().c_str());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // s_server closes without close_notify; the session stays resumable.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_SESSION* last = nullptr;
  int64_t reused = 0;
  char buf[4096];
  for (auto _ : state) {
    UniqueFd fd = connect_tcp("127.0.0.1", port, std::chrono::milliseconds(5000));
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd.get());
    SSL_set1_host(ssl, "localhost");
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (last) SSL_set_session(ssl, last);
    if (!drive(ssl, fd.get(), [&] { return SSL_connect(ssl); })) {
      SSL_free(ssl);
      state.SkipWithError("plain handshake failed");
      break;
    }
    reused += SSL_session_reused(ssl);
    drive(ssl, fd.get(), [&] { return SSL_write(ssl, kGet.data(), static_cast<int>(kGet.size())); });
    while (drive(ssl, fd.get(), [&] { return SSL_read(ssl, buf, sizeof buf); })) {
    }
    SSL_SESSION_free(last);
    last = SSL_get1_session(ssl);
    SSL_shutdown(ssl);  // else SSL_free marks the session unresumable
    SSL_free(ssl);
  }
  SSL_SESSION_free(last);
  SSL_CTX_free(ctx);
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["resumed"] = static_cast<double>(reused) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

void plain_client(benchmark::State& state) { plain_run(state, nullptr); }

// The same in a library context of its own, as the toolkit runs: what the
// isolation from the host's OpenSSL costs by itself.
void plain_own_context(benchmark::State& state) {
  OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* prov = OSSL_PROVIDER_load(libctx, "default");
  plain_run(state, libctx);
  OSSL_PROVIDER_unload(prov);
  OSSL_LIB_CTX_free(libctx);
}

// Toolkit and plain client side by side for each case, so that both see
// the same load on the machine.
void register_all() {
  for (int m : {kFull, kResumed}) {
    for (int p : {kTls13, kTls12}) {
      using Fn = void (*)(benchmark::State&);
      for (auto [name, fn] : {std::pair<const char*, Fn>{"toolkit", toolkit_client},
                              std::pair<const char*, Fn>{"plain_openssl", plain_client},
                              std::pair<const char*, Fn>{"plain_own_context", plain_own_context}}) {
        benchmark::RegisterBenchmark(name, fn)
            ->ArgNames({"resumed", "tls12"})
            ->Args({m, p})
            ->UseRealTime()
            ->MinTime(1.0);
      }
    }
  }
}

}  // namespace
}  // namespace dz::test

int main(int argc, char** argv) {
  dz::test::register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
