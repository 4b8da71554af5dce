// Failover through LDAP_HOST within NETWORK_TIMEOUT and OPERATION_TIMEOUT:
// hosts that drop connection attempts, and hosts that take the connection
// and never answer, are given up one wait each before the next is tried.
// The bounds checked are the feature's promise to administrators (the
// worst case the README states), with a wide margin for a loaded machine.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../connect/connect_util.h"
#include "plugin_host.h"
#include "scripted_peer.h"
#include "slapd_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using dz::test::ScriptedPeer;
using dz::test::SlapdServer;
using plugin_e2e::Check;
using plugin_e2e::CheckArgs;
using plugin_e2e::PluginHost;
namespace step = dz::test::step;

constexpr auto kMargin = 3s;

PluginHost &host() { return PluginHost::instance(); }

struct Timed {
  Check check;
  std::chrono::milliseconds took;
};

Timed timed_check(const std::string &hosts, const std::string &extra) {
  plugin_e2e::Outcome r = host().init(plugin_e2e::config_for(hosts, extra));
  EXPECT_EQ(r.rc, 0) << r.message.value_or("");
  auto start = Clock::now();
  Check c = host().check(CheckArgs{"alice", "alice-pw-1"});
  return {c, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

std::unique_ptr<ScriptedPeer> silent_peer() {
  return std::make_unique<ScriptedPeer>(ScriptedPeer::Script{step::never_answer()});
}

TEST(Failover, TwoSilentServersCostOneOperationWaitEach) {
  auto first = silent_peer();
  auto second = silent_peer();
  SlapdServer &ds = SlapdServer::shared();
  Timed t = timed_check(first->host_port() + " " + second->host_port() + " " + ds.host_port(),
                        "OPERATION_TIMEOUT=1\n");
  EXPECT_EQ(t.check.rc, 0) << t.check.message.value_or("");
  EXPECT_GE(t.took, 2s);
  EXPECT_LT(t.took, 2s + kMargin);
  // The user's bind went to the server that answered, not to a silent one.
  EXPECT_EQ(first->connections(), 1u);
  EXPECT_EQ(second->connections(), 1u);
}

TEST(Failover, TwoBlackHoledHostsCostOneNetworkWaitEach) {
  dz::connect_test::FullListener first;
  dz::connect_test::FullListener second;
  if (!first.ready() || !second.ready()) GTEST_SKIP() << "could not fill the listeners' queues";
  SlapdServer &ds = SlapdServer::shared();
  std::string hosts = "127.0.0.1:" + std::to_string(first.port()) + " 127.0.0.1:" +
                      std::to_string(second.port()) + " " + ds.host_port();
  Timed t = timed_check(hosts, "NETWORK_TIMEOUT=1\n");
  EXPECT_EQ(t.check.rc, 0) << t.check.message.value_or("");
  EXPECT_GE(t.took, 2s);
  EXPECT_LT(t.took, 2s + kMargin);
}

TEST(Failover, NoServerAnsweringSaysWhatEachDid) {
  auto first = silent_peer();
  auto second = silent_peer();
  Timed t = timed_check(first->host_port() + " " + second->host_port(), "OPERATION_TIMEOUT=1\n");
  EXPECT_EQ(t.check.rc, -16);
  EXPECT_EQ(t.check.message.value_or(""),
            "InitLDAP: bind failed rc=85 (Timed out)\nSearchDN='cn=search,ou=services,dc=example,dc=com'\n"
            "tried " + first->host_port() + " (connected, no answer to the bind within 1 s), " +
                second->host_port() + " (connected, no answer to the bind within 1 s)");
  EXPECT_LT(t.took, 2s + kMargin);
}

// A refused bind is the directory's answer: the next host is not asked.
TEST(Failover, WrongSearchPasswordIsNotRetriedElsewhere) {
  auto other = silent_peer();
  SlapdServer &ds = SlapdServer::shared();
  plugin_e2e::Outcome r = host().init(plugin_e2e::config_for(ds.host_port() + " " + other->host_port(),
                                                             "OPERATION_TIMEOUT=1\n", {"SEARCH_PW"}) +
                                      "SEARCH_PW=wrong\n");
  ASSERT_EQ(r.rc, 0);
  Check c = host().check(CheckArgs{"alice", "alice-pw-1"});
  EXPECT_EQ(c.rc, -16);
  EXPECT_TRUE(c.message && c.message->find("rc=49 (Invalid credentials)") != std::string::npos)
      << c.message.value_or("");
  EXPECT_EQ(other->connections(), 0u);
}

}  // namespace
