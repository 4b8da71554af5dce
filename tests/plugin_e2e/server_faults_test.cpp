// Answers of the user bind that the standard data does not produce: a
// server that refuses binds to its database (a real slapd with "restrict
// bind"), and one that hands out a DN it then rejects as malformed, which
// no real server does (a scripted peer).
#include <string>

#include <gtest/gtest.h>

#include "fixture_users.h"
#include "ldap_pdu.h"
#include "plugin_host.h"
#include "scripted_peer.h"
#include "slapd_fixture.h"

namespace {

using namespace std::chrono_literals;
using dz::test::ScriptedPeer;
using dz::test::SlapdServer;
using plugin_e2e::Check;
using plugin_e2e::PluginHost;
namespace pdu = dz::test::pdu;
namespace step = dz::test::step;

std::string anonymous_config(const std::string &host_port, const std::string &extra = "") {
  return plugin_e2e::config_for(host_port, extra, {"SEARCH_DN", "SEARCH_PW"});
}

TEST(ServerFaults, UnexpectedBindResult) {
  dz::test::SlapdOptions o;
  o.ldif = {dz::test::kBaseLdif};
  o.extra_config = {"restrict bind"};
  SlapdServer ds(o);
  PluginHost &host = PluginHost::instance();
  ASSERT_EQ(host.init(anonymous_config(ds.host_port(), "DEBUG=true\n")).rc, 0);
  Check r = host.check({"alice", "alice-pw-1"});
  EXPECT_EQ(r.rc, -1);
  std::string expected = "LDAP CheckPassword:\nunexpected LDAP error binding DN '" +
                         std::string(dz::test::users::alice.dn) +
                         "'\nldaprc=53 (DSA is unwilling to perform)\nserver: operation restricted";
  EXPECT_EQ(r.message, expected);
  auto log = host.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().level, 3);
  EXPECT_EQ(log.back().text, expected);
}

TEST(ServerFaults, MalformedDnAtBindIsABadUserId) {
  const std::string dn = "uid=odd,,dc=example,dc=com";
  ScriptedPeer peer([&](size_t connection) -> ScriptedPeer::Script {
    if (connection == 0)  // the search session
      return {step::read_pdu(),
              step::reply([&](const dz::test::PeerContext &ctx) {
                return pdu::search_entry(ctx.last_message_id, dn, {{"kvoAuthID", {"ODD"}}}) +
                       pdu::search_done(ctx.last_message_id, 0);
              }),
              step::expect_close(10s)};
    return {step::read_pdu(), step::bind_response(34, "invalid DN"), step::expect_close(10s)};
  });
  PluginHost &host = PluginHost::instance();
  ASSERT_EQ(host.init(anonymous_config(peer.host_port())).rc, 0);
  Check r = host.check({"odd", "odd-pw"});
  EXPECT_EQ(r.rc, -2);
  EXPECT_FALSE(r.message.has_value());
  ASSERT_TRUE(peer.wait_done(2, 10s));
  EXPECT_TRUE(peer.errors().empty()) << peer.errors().front();
  auto pdus = peer.pdus(1);
  ASSERT_FALSE(pdus.empty());
  EXPECT_EQ(pdus[0].op_tag, pdu::kBindRequest);
  EXPECT_NE(pdus[0].bytes.find(dn), std::string::npos);
}

}  // namespace
