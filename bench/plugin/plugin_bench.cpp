// Password checks per second and the client's CPU time per check, our code
// beside the same flow written with OpenLDAP's libldap, with 1 and 8 client
// threads, in one run:
//   plain   the plug-in module against slapd's ldap:// port;
//   slapd   our library over LDAPS against slapd's own ldaps:// port
//           (Debian's slapd is built on GnuTLS and resumes no sessions);
//   stunnel the same against stunnel4 (OpenSSL) in front of slapd's plain
//           port, which resumes TLS sessions; stunnel-tls12 the same with
//           TLS 1.2 at most.
// Ends with a summary table of ours against libldap (bench_summary.h).
#include <dlfcn.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bench_summary.h"
#include "common/process_cpu.h"
#include "flows.h"
#include "ldaps_flow.h"
#include "platform/env.h"
#include "slapd_fixture.h"
#include "stunnel_fixture.h"
#include "test_tempdir.h"

namespace {

using namespace pluginbench;
using Check = std::function<int(const User &)>;

const User kUsers[] = {{"alice", "alice-pw-1"}, {"bob", "bob-pw-2"}, {"carol", "carol-pw-3"},
                       {"dana", "dana-pw-4"}};

using benchsummary::ProcessCpu;

constexpr int kWarmUpChecks = 20;

// Thread 0 warms up (the server has just served the other flow) and then
// takes the CPU so far; the other threads do nothing before the start
// barrier. Counters set by thread 0 only: the reporter sums them over the
// threads.
void run_checks(benchmark::State &state, const Check &check) {
  static ProcessCpu cpu_start;
  if (state.thread_index() == 0) {
    for (int i = 0; i < kWarmUpChecks; i++) check(kUsers[i % 4]);
    cpu_start = ProcessCpu::now();
  }
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    const User &u = kUsers[i++ % 4];
    if (check(u) != 0) {
      state.SkipWithError("a good password was refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // The loop ends for every thread together, so all their work is in.
    double checks = static_cast<double>(state.iterations()) * state.threads();
    const ProcessCpu used = ProcessCpu::now() - cpu_start;
    state.counters["client_cpu_us_per_check"] = (used.user_us + used.sys_us) / checks;
    state.counters["client_user_us_per_check"] = used.user_us / checks;
    state.counters["client_sys_us_per_check"] = used.sys_us / checks;
  }
}

// Fixed counts (per thread): both flows make the same checks in every
// repetition; plain LDAP 2,000 with one thread and 4,000 with eight, LDAPS
// (five to ten times slower) 300 and 480.
void add(const std::string &name, Check check, bool tls) {
  for (int threads : {1, 8}) {
    const benchmark::IterationCount per_thread = threads == 1 ? (tls ? 300 : 2000) : (tls ? 60 : 500);
    benchmark::RegisterBenchmark(name.c_str(), [check](benchmark::State &s) { run_checks(s, check); })
        ->Threads(threads)
        ->UseRealTime()
        ->Iterations(per_thread);
  }
}

// A pair of benchmarks compared in the summary: ours and libldap's.
struct Pair {
  std::string key;  // for scripts: "module", "ldaps-slapd-library", ...
  std::string label;
  std::string ours;
  std::string ref;
};

std::vector<benchsummary::Figure> summary_figures(const std::vector<Pair> &pairs) {
  using benchsummary::Source;
  std::vector<benchsummary::Figure> f;
  for (const Pair &p : pairs) {
    for (int threads : {1, 8}) {
      const std::string t = std::to_string(threads);
      const std::string what = p.label + ", " + t + (threads == 1 ? " thread: " : " threads: ");
      const std::string key = p.key + ".t" + t;
      f.push_back({key + ".user", what + "user CPU/check", "us", p.ours, p.ref, threads, Source::kCounter,
                   "client_user_us_per_check"});
      f.push_back({key + ".sys", what + "kernel CPU/check", "us", p.ours, p.ref, threads, Source::kCounter,
                   "client_sys_us_per_check"});
      f.push_back({key + ".rate", what + "checks/s", "/s", p.ours, p.ref, threads, Source::kCounter,
                   "items_per_second"});
    }
  }
  return f;
}

// Both flows must give the same answers before they are timed.
bool flows_agree(const char *label, const Check &ours, int ours_wrong, const Check &ref) {
  for (const User &u : kUsers) {
    User wrong{u.uid, "wrong"};
    int a = ours(u), b = ref(u), c = ours(wrong), d = ref(wrong);
    if (a != 0 || b != 0 || c != ours_wrong || d != 49) {
      std::fprintf(stderr, "plugin_bench: %s: the two flows disagree for %s (%d %d %d %d)\n", label,
                   u.uid, a, b, c, d);
      return false;
    }
  }
  return true;
}

// Our LDAPS flow from its module, with the toolkit found through a
// registry file of our own; nullopt (and the reason on stderr) when it
// cannot run.
std::optional<pluginbench_ldaps_api> load_ours_ldaps(const dz::test::SlapdServer &server) {
  std::string registry = (server.dir() / "registry.reg").string();
  dz::test::write_file(registry,
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\ZEK8\\CurrentVersion]\n\"LibPath\"=\"" +
                           std::string(DZ_TOOLKIT_DIR) + "\"\n");
  dz::platform::env_set("DIDIZUVO_REGISTRY", registry.c_str());
  dz::platform::env_set("ZEKIT_CLIENT_VERSION", "8");
  void *handle = dlopen(DZ_LDAPS_FLOW_MODULE, RTLD_NOW | RTLD_LOCAL);
  auto get = handle != nullptr ? reinterpret_cast<pluginbench_ldaps_flow_fn>(
                                     dlsym(handle, PLUGINBENCH_LDAPS_FLOW))
                               : nullptr;
  if (get == nullptr) {
    std::fprintf(stderr, "plugin_bench: our LDAPS flow: %s\n", dlerror());
    return std::nullopt;
  }
  pluginbench_ldaps_api flow = *get();
  const dz::test::TestCerts &certs = server.certs();
  int reason = 0;
  int rc = flow.init(certs.keydb_ca_only().c_str(), certs.keydb_password().c_str(), &reason);
  if (rc != 0) {
    std::fprintf(stderr, "plugin_bench: ldap_ssl_client_init failed, rc=%d, reason %d: our LDAPS runs left out\n",
                 rc, reason);
    return std::nullopt;
  }
  return flow;
}

// A copy of the plug-in module configured for SSL to host_port, trusting
// the test CA; null with the reason in `why` when it cannot start.
std::unique_ptr<PluginModule> ssl_plugin(const dz::test::SlapdServer &server, const std::string &label,
                         const std::string &host_port, std::string &why) {
  std::filesystem::path copy = server.dir() / ("plugin-" + label + ".so");
  std::error_code ec;
  std::filesystem::copy_file(DZ_PLUGIN_MODULE, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    why = "cannot copy the module: " + ec.message();
    return nullptr;
  }
  const dz::test::TestCerts &certs = server.certs();
  auto module = std::make_unique<PluginModule>();
  why = module->setup(copy.string(), (server.dir() / ("DIDIZUVOSecurity-" + label + ".ini")).string(),
                      plugin_config(host_port, "ENABLE_SSL=true\nSSL_KEYFILE=" + certs.keydb_ca_only().string() +
                                                   "\nSSL_PW=" + certs.keydb_password() + "\n"));
  if (!why.empty()) module.reset();
  return module;
}

std::string ours_protocol(const pluginbench_ldaps_api &flow, const std::string &host, int port) {
  char text[64] = "";
  int rc = flow.protocol(host.c_str(), port, text, sizeof text);
  return rc == 0 ? text : "rc=" + std::to_string(rc);
}

// Whether ours resumes behind stunnel and libldap does not: two checks
// each (four connections) through a relay that logs every handshake.
void report_resumption(const dz::test::SlapdServer &server, std::optional<pluginbench_ldaps_api> ours,
                       const char *max_version) {
  dz::test::StunnelOptions o;
  o.backend_port = server.port();
  o.max_version = max_version;
  dz::test::StunnelServer relay(o);
  std::string uri = relay.uri();
  auto count = [&](const char *who, const Check &check) {
    auto before = relay.handshakes();
    check(kUsers[0]);
    check(kUsers[1]);
    auto after = relay.handshakes();
    std::printf("stunnel up to %s, 2 checks (4 connections) by %s: %d full handshakes, %d resumed\n",
                max_version, who, after.full - before.full, after.resumed - before.resumed);
  };
  std::string why;
  if (auto plugin = ssl_plugin(server, std::string("resumption-") + max_version, relay.host_port(), why)) {
    count("the plug-in", [&](const User &u) { return plugin->check(u); });
  } else {
    std::fprintf(stderr, "plugin_bench: the plug-in over SSL left out: %s\n", why.c_str());
  }
  if (ours) {
    count("our library", [&](const User &u) { return ours->check(relay.host().c_str(), relay.port(), u.uid, u.password); });
  }
  count("libldap", [&](const User &u) { return openldap_check(uri, u); });
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args = benchsummary::with_defaults(argc, argv, "5");
  int n = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  dz::test::SlapdOptions so;
  so.tls = true;
  dz::test::SlapdServer server(so);
  PluginModule plain_module;
  std::string why = plain_module.setup(DZ_PLUGIN_MODULE, (server.dir() / "DIDIZUVOSecurity.ini").string(),
                                       plugin_config(server.host_port()));
  if (why.empty()) why = openldap_tls_setup(server.certs().ca_cert().string());
  if (!why.empty()) {
    std::fprintf(stderr, "plugin_bench: %s\n", why.c_str());
    return 1;
  }
  std::string plain_uri = server.uri();
  Check plugin = [&plain_module](const User &u) { return plain_module.check(u); };
  Check openldap_plain = [plain_uri](const User &u) { return openldap_check(plain_uri, u); };
  if (!flows_agree("plain", plugin, -10, openldap_plain)) return 1;
  add("BM_Check_Plugin", plugin, false);
  add("BM_Check_OpenLDAP", openldap_plain, false);
  std::vector<Pair> pairs{{"module", "module check flow", "BM_Check_Plugin", "BM_Check_OpenLDAP"}};

  // stunnel logs only warnings while timed: a line per handshake would slow
  // it, and so both flows, for nothing.
  dz::test::StunnelOptions relay_options;
  relay_options.backend_port = server.port();
  relay_options.log_level = "warning";
  dz::test::StunnelServer relay(relay_options);
  relay_options.max_version = "TLSv1.2";
  dz::test::StunnelServer relay12(relay_options);

  std::optional<pluginbench_ldaps_api> ours = load_ours_ldaps(server);
  // One copy of the plug-in module per server (see PluginModule).
  std::vector<std::unique_ptr<PluginModule>> ssl_modules;
  struct Target {
    const char *label;
    std::string host;
    uint16_t port;
    std::string uri;
  };
  const Target targets[] = {{"slapd", server.host(), server.ldaps_port(), server.ldaps_uri()},
                            {"stunnel", relay.host(), relay.port(), relay.uri()},
                            {"stunnel-tls12", relay12.host(), relay12.port(), relay12.uri()}};
  for (const Target &t : targets) {
    std::string label = std::string("ldaps ") + t.label;
    std::string plugin_name = std::string("BM_Ldaps_Plugin/") + t.label;
    std::string ours_name = std::string("BM_Ldaps_Library/") + t.label;
    std::string ref_name = std::string("BM_Ldaps_OpenLDAP/") + t.label;
    Check ref = [uri = t.uri](const User &u) { return openldap_check(uri, u); };
    std::printf("%s: libldap negotiates %s", label.c_str(), openldap_protocol(t.uri).c_str());
    if (ours) {
      std::printf(", our library %s", ours_protocol(*ours, t.host, t.port).c_str());
      Check mine = [flow = *ours, host = t.host, port = t.port](const User &u) {
        return flow.check(host.c_str(), port, u.uid, u.password);
      };
      if (!flows_agree(label.c_str(), mine, 49, ref)) return 1;
      add(ours_name, mine, true);
    }
    std::printf("\n");
    if (!ours && !flows_agree(label.c_str(), ref, 49, ref)) return 1;
    std::string module_why;
    std::unique_ptr<PluginModule> loaded =
        ssl_plugin(server, t.label, t.host + ":" + std::to_string(t.port), module_why);
    if (loaded) {
      const PluginModule *module = loaded.get();
      ssl_modules.push_back(std::move(loaded));
      Check plugin_check = [module](const User &u) { return module->check(u); };
      if (!flows_agree(label.c_str(), plugin_check, -10, ref)) return 1;
      add(plugin_name, plugin_check, true);
      pairs.push_back({std::string("ldaps-") + t.label + "-module", label + " module", plugin_name, ref_name});
    } else {
      std::fprintf(stderr, "plugin_bench: %s: the plug-in over SSL left out: %s\n", label.c_str(),
                   module_why.c_str());
    }
    if (ours) pairs.push_back({std::string("ldaps-") + t.label + "-library", label + " library", ours_name, ref_name});
    add(ref_name, ref, true);
  }
  for (const char *version : {"TLSv1.3", "TLSv1.2"}) report_resumption(server, ours, version);
  std::fflush(stdout);

  benchsummary::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary("plugin_bench: summary", summary_figures(pairs));
  benchmark::Shutdown();
  return 0;
}
