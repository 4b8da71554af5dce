// A full trace (every mask bit, to a file) of searches that assert
// passwords and read them back holds no password in any form: not as text,
// not hex-escaped, not in the hex or the ASCII columns of the PDU dumps,
// whatever length form the values and their assertions are written in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "didizuvo/ldap.h"
#include "libdebug/debug.h"
#include "search_support.h"
#include "slapd_fixture.h"
#include "test_process.h"
#include "test_tempdir.h"
#include "trace_dump.h"

namespace {

using namespace dz::test;

constexpr const char* kSeed = "Secret1";

// kSeed repeated to n bytes: any 13 bytes of it hold kSeed or a rotation.
std::string secret(size_t n) {
  std::string s;
  while (s.size() < n) s += kSeed;
  s.resize(n);
  return s;
}

std::string hex_escaped(const std::string& value) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    out += '\\';
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

std::string upper_hex(const std::string& value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

using dz::test::dump_columns;
using dz::test::DumpColumns;

std::vector<std::string> rotations(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i) + s.substr(0, i));
  return out;
}

class FullTrace {
 public:
  FullTrace() : dir_("trace-mask") {
    ldap_debug_init();
    path_ = dir_ / "trace.log";
    if (ldap_debug_set_file(path_.c_str()) != 0) throw std::runtime_error("trace file");
    ldap_debug_set_mask(0xFFFFFFFFu);  // LDAP_DEBUG=-1
  }
  ~FullTrace() {
    ldap_debug_set_mask(0);
    ldap_debug_set_file("stderr");
  }
  std::string text() const { return read_file(path_); }

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

// The standard data and users whose passwords are 200, 1000 and 70,000
// bytes: they come back with lengths of one, two and three octets after
// 0x81, 0x82 and 0x83.
SlapdServer& server() {
  static std::unique_ptr<SlapdServer> ds = [] {
    SlapdOptions o;
    o.ldif = {kBaseLdif};
    auto s = std::make_unique<SlapdServer>(o);
    std::string ldif;
    for (size_t n : {200, 1000, 70000}) {
      std::string uid = "longpw" + std::to_string(n);
      ldif += "dn: uid=" + uid + ",ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: " + uid +
              "\ncn: " + uid + "\nsn: Long\nuserPassword: " + secret(n) + "\n\n";
    }
    s->add_ldif(ldif);
    return s;
  }();
  return *ds;
}

void expect_no_secret(const std::string& trace_text) {
  DumpColumns dump = dump_columns(trace_text);
  ASSERT_FALSE(dump.hex.empty());
  for (const auto& r : rotations(kSeed)) {
    EXPECT_EQ(trace_text.find(r), std::string::npos) << r;
    EXPECT_EQ(dump.ascii.find(r), std::string::npos) << r;
    EXPECT_EQ(dump.hex.find(upper_hex(r)), std::string::npos) << r;
    EXPECT_EQ(trace_text.find(hex_escaped(r).substr(0, 12)), std::string::npos) << r;
  }
}

TEST(TraceMasking, NoPasswordInAFullTrace) {
  SlapdServer& ds = server();

  const std::vector<std::string> filters = {
      "(userPassword=Secret1)",
      "(&(uid=a)(userPassword;binary=Secret1))",
      "(USERPASSWORD=*Secret1*)",
      "(authPassword:caseExactMatch:=Secret1)",
      "(userPassword:=Secret1)",
      "(userPassword;x:dn:=" + secret(200) + ")",
      "(|(userPassword>=Secret1)(userPassword<=Secret1)(userPassword~=Secret1))",
      "(userPassword=" + secret(200) + ")",
      "(userPassword=" + secret(70000) + ")",
      "(userPassword=" + secret(300) + "*" + secret(200) + "*" + secret(100) + ")",
      "(userPassword=" + hex_escaped(kSeed) + ")",
      "(userPassword=" + hex_escaped(secret(2000)) + ")",
      "(!(userPassword:2.5.13.17:=" + secret(140) + "))",
      "(uid=longpw*)",
  };
  std::string trace_text;
  {
    FullTrace trace;
    Session ld = open_session(ds.host_port());
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), ds.root_dn().c_str(), ds.root_password().c_str()), LDAP_SUCCESS);
    char attr_password[] = "userPassword";
    char attr_cn[] = "cn";
    char* attrs[] = {attr_password, attr_cn, nullptr};
    for (const auto& f : filters) {
      LDAPMessage* raw = nullptr;
      int rc = ldap_search_s(ld.get(), kPeopleBase, LDAP_SCOPE_SUBTREE, f.c_str(), attrs, 0, &raw);
      Result res(raw);
      EXPECT_NE(rc, LDAP_FILTER_ERROR) << f.substr(0, 60);
      if (f == "(uid=longpw*)") {
        // The values did come back, so their dumps were there to mask.
        EXPECT_EQ(entry_dns(ld.get(), res.get()).size(), 3u);
      }
    }
    trace_text = trace.text();
  }

  // The trace is the full one: filter lines and dumps both ways.
  EXPECT_NE(trace_text.find("putting filter (userPassword=xxxxxxx) into ber"), std::string::npos);
  EXPECT_NE(trace_text.find("put_simple_filter userPassword=xxxxxxx"), std::string::npos);
  EXPECT_NE(trace_text.find("into compress_hex \"xxxxxxxxxxxxxxxxxxxxx\""), std::string::npos);
  EXPECT_NE(trace_text.find("fber_flush_nb: "), std::string::npos);
  EXPECT_NE(trace_text.find("fber_get_next_nb: tag 0x30"), std::string::npos);
  DumpColumns dump = dump_columns(trace_text);
  EXPECT_NE(dump.ascii.find("uid=longpw70000"), std::string::npos);
  EXPECT_NE(dump.ascii.find("userPassword"), std::string::npos);
  expect_no_secret(trace_text);
  EXPECT_EQ(trace_text.find(ds.root_password()), std::string::npos);
}

// The same through the environment, as an administrator turns it on:
// LDAP_DEBUG=-1 and LDAP_DEBUG_FILE for dz-search.
TEST(TraceMasking, DzSearchWithLdapDebugMinusOne) {
  SlapdServer& ds = server();
  TempDir dir("trace-mask-tool");
  for (const std::string& filter : {std::string("(&(uid=a)(userPassword;binary=Secret1))"),
                                    "(USERPASSWORD=*" + secret(200) + "*)", std::string("(uid=longpw*)")}) {
    std::filesystem::path trace = dir / "trace.log";
    std::filesystem::remove(trace);
    SpawnOptions opts;
    opts.env = {"LDAP_DEBUG=-1", "LDAP_DEBUG_FILE=" + trace.string()};
    CommandResult r = run_command({DZ_SEARCH_TOOL, "-H", ds.uri(), "-b", kPeopleBase, "-D", ds.root_dn(), "-y",
                                   ds.root_password_file().string(), filter, "userPassword", "cn"},
                                  std::chrono::seconds(60), opts);
    EXPECT_TRUE(r.ok()) << r.output.substr(0, 400);
    std::string text = read_file(trace);
    EXPECT_NE(text.find("putting filter"), std::string::npos);
    expect_no_secret(text);
  }
}

}  // namespace
