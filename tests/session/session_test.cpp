// Session handles: creation, validation, operation counting and unbind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "didizuvo/ldap.h"
#include "libdebug/debug.h"
#include "libldap/ldap_free.h"
#include "libldap/ldap_init.h"
#include "libldap/ldap_int.h"
#include "libldap/ldap_options.h"
#include "libldap/ldap_table.h"
#include "liblber/ber_int.h"
#include "platform/env.h"
#include "test_tempdir.h"

namespace {

// Checks a session handle over its whole life: ldap_init builds it with its default connection,
// the start and end calls move its count of running operations, and an unbind call ends it. The
// tests look straight into the LDAP and LDAPConn fields as well as through the public options, so
// a change of layout or defaults shows here. No server is needed, since init alone does not
// connect. Environment variables and the trace settings belong to the whole process, so the tests
// that change them put them back or switch them off afterwards.
int get_int(LDAP *ld, int option) {
  // An odd preset: if the option call writes nothing, the caller's comparison fails too instead of
  // passing on a lucky zero.
  int v = -12345;
  EXPECT_EQ(ldap_get_option(ld, option, &v), LDAP_SUCCESS) << option;
  return v;
}

TEST(Init, PortsAndHostList) {
  LDAP *ld = ldap_init("alpha beta:1389 [::1]:1636", 0);
  ASSERT_NE(ld, nullptr);
  // Port 0 selects LDAP_PORT, and the ports written inside the list (1389, 1636) do not change
  // this default.
  EXPECT_EQ(ld->ld_defport, LDAP_PORT);
  EXPECT_STREQ(ld->ld_defhost, "alpha beta:1389 [::1]:1636");
  ASSERT_NE(ld->ld_defconn, nullptr);
  EXPECT_EQ(ld->ld_servers, ld->ld_defconn);
  EXPECT_EQ(ld->ld_defconn->lconn_next, nullptr);
  EXPECT_STREQ(ld->ld_defconn->lconn_host, ld->ld_defhost);
  // EXPECT_NE compares the two pointers here, not the text, which the line above found equal.
  EXPECT_NE(ld->ld_defconn->lconn_host, ld->ld_defhost) << "each keeps its own copy";
  EXPECT_EQ(ld->ld_defconn->lconn_port, LDAP_PORT);
  EXPECT_EQ(ld->ld_defconn->lconn_ld, ld);
  EXPECT_EQ(ld->ld_defconn->lconn_connected, 0);
  EXPECT_EQ(ld->ld_defconn->lconn_table->mt_size, 256u);
  EXPECT_EQ(ld->ld_defconn->lconn_table->mt_conn, ld->ld_defconn);
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);

  ld = ldap_init("gamma", 2389);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ld->ld_defport, 2389);
  ldap_unbind_s(ld);

  EXPECT_EQ(ldap_init("gamma", -1), nullptr);
  // An empty host is refused, while a null one stands for the local host name.
  EXPECT_EQ(ldap_init("", 389), nullptr);
}

TEST(Init, NoHostMeansTheLocalHostName) {
  // One byte longer than the size passed below, so the name stays terminated even if gethostname
  // fills all 256 bytes.
  char name[257] = {0};
  ASSERT_EQ(gethostname(name, 256), 0);
  LDAP *ld = ldap_init(nullptr, 0);
  ASSERT_NE(ld, nullptr);
  EXPECT_STREQ(ld->ld_defhost, name);
  ldap_unbind_ext(ld, nullptr, nullptr);
}

TEST(Init, UrlHostList) {
  struct Case {
    const char *hosts;
    const char *defhost;
    int defport;
  };
  // All cases pass port 0, so the port comes from the text. A lone ldap URL is cut down to its
  // host and its port becomes the default, 1390 in the first case. A lone ldaps URL gives 636 or
  // its own port, and surrounding blanks are dropped. With several entries the default stays 389.
  const Case cases[] = {
      {"LDAP://dir.example:1390", "dir.example", 1390},
      // An ldaps URL keeps its scheme for the walk, which never connects it
      // without SSL.
      {" ldaps://dir.example ", "ldaps://dir.example", 636},
      {"LDAPS://dir.example:1636/o=x", "LDAPS://dir.example:1636/o=x", 1636},
      // Several entries are walked one by one, URLs among them.
      {"ldaps://a ldap://b c", "ldaps://a ldap://b c", 389},
  };
  for (const Case &c : cases) {
    LDAP *ld = ldap_init(c.hosts, 0);
    ASSERT_NE(ld, nullptr) << c.hosts;
    EXPECT_STREQ(ld->ld_defhost, c.defhost);
    EXPECT_EQ(ld->ld_defport, c.defport) << c.hosts;
    ldap_unbind(ld);
  }
}

TEST(Init, Defaults) {
  LDAP *ld = ldap_init("localhost", 389);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(get_int(ld, LDAP_OPT_PROTOCOL_VERSION), LDAP_VERSION3);
  EXPECT_EQ(get_int(ld, LDAP_OPT_UTF8_IO), 1);
  EXPECT_EQ(get_int(ld, LDAP_OPT_REFERRALS), 1);
  EXPECT_EQ(get_int(ld, LDAP_OPT_REFHOPLIMIT), 10);
  EXPECT_EQ(get_int(ld, LDAP_OPT_SIZELIMIT), 0);
  EXPECT_EQ(ld->ld_unbinding, 0);
  EXPECT_EQ(ld->ld_active_ops, 0u);
  ldap_unbind(ld);
}

TEST(Init, SetsNuvdirWhenMissing) {
  // Only EXPECT checks follow, so a failed one still reaches the restoring code at the end.
  auto saved = dz::platform::env_get("NUVDIR");
  auto saved_home = dz::platform::env_get("WEX_LDAP_HOME");
  dz::platform::env_unset("NUVDIR");
  dz::platform::env_set("WEX_LDAP_HOME", "/opt/wex");
  // The handle is dropped at once, as only init's effect on the environment matters here.
  ldap_unbind(ldap_init("localhost", 389));
  EXPECT_EQ(dz::platform::env_get("NUVDIR").value_or(""), "/opt/wex");

  // The first init filled NUVDIR, so it must be removed again before the second can show the
  // fallback.
  dz::platform::env_unset("NUVDIR");
  dz::platform::env_unset("WEX_LDAP_HOME");
  ldap_unbind(ldap_init("localhost", 389));
  EXPECT_EQ(dz::platform::env_get("NUVDIR").value_or(""), "undefined");

  if (saved)
    dz::platform::env_set("NUVDIR", saved->c_str());
  else
    dz::platform::env_unset("NUVDIR");
  // Needs no else branch, because the variable was already unset above.
  if (saved_home) dz::platform::env_set("WEX_LDAP_HOME", saved_home->c_str());
}

TEST(Open, UnreachableServerGivesNoSession) {
  // Port 1 on the loopback address has no listener.
  EXPECT_EQ(ldap_open("127.0.0.1", 1), nullptr);
}

TEST(ConnectionRecord, LcInit) {
  LDAPConn *lc = ldap_lc_init(nullptr, 636, 8);
  ASSERT_NE(lc, nullptr);
  // A null host gives "localhost" at this level, unlike ldap_init, which takes the machine's own
  // name.
  EXPECT_STREQ(lc->lconn_host, "localhost");
  EXPECT_EQ(lc->lconn_port, 636);
  EXPECT_EQ(lc->lconn_closed, 0);
  EXPECT_EQ(lc->lconn_sb.sb_sd, -1);
  EXPECT_EQ(lc->lconn_table->mt_size, 8u);
  EXPECT_EQ(lc->lconn_table->mt_conn, lc);
  // This record was made without a session, so it is freed directly and not through an unbind.
  ldap_free_connection(lc);
}

TEST(Validate, NullAndDeadHandles) {
  EXPECT_EQ(ldap_validate_ld(nullptr), 0);
  // What a freed handle's memory holds: the first seven bytes overwritten.
  alignas(LDAP) unsigned char dead[sizeof(LDAP)] = {};
  std::memcpy(dead, "EYEDEADL", 8);
  LDAP *ld = reinterpret_cast<LDAP *>(dead);
  EXPECT_EQ(ldap_validate_ld(ld), 0);
  // The handle is stack memory, so the refusal has to come before any attempt to free it.
  EXPECT_EQ(ldap_unbind(ld), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_start_operation(ld), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_unbind(nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_unbind_s(nullptr), LDAP_PARAM_ERROR);
}

TEST(ValidateDeathTest, InvalidHandleEndsProcessWhenAsked) {
  // This style runs the test program afresh for the child, and the setenv in the statement below
  // stays in that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setenv("DIDIZUVO_HANDLE_INVALID_LEVEL", "1", 1);
        alignas(LDAP) unsigned char dead[sizeof(LDAP)] = {};
        std::memcpy(dead, "EYEDEADL", 8);
        ldap_unbind(reinterpret_cast<LDAP *>(dead));
      },
      "");
}

TEST(Free, SocketStartAndStopBalance) {
  LDAP *ld = ldap_init("localhost", 389);
  ASSERT_NE(ld, nullptr);
  // Taken after ldap_init, so it already includes this session's own start. Comparing with before
  // - 1 keeps the test independent of other open sessions.
  int before = ldap_sockets_active();
  EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);
  EXPECT_EQ(ldap_sockets_active(), before - 1) << "socket start and stop balance";
}

TEST(AllocBer, CarriesTheSessionSettings) {
  LDAP *ld = ldap_init("localhost", 389);
  BerElement *ber = ldap_alloc_ber(ld, 0);
  ASSERT_NE(ber, nullptr);
  ASSERT_NE(ber->ber_no_xlate, nullptr);
  ASSERT_NE(ber->ber_version, nullptr);
  EXPECT_EQ(*ber->ber_no_xlate, 1u);
  EXPECT_EQ(*ber->ber_version, 3);
  fber_free(ber);

  int two = 2;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &two);
  // This option takes its value in the pointer argument itself, whereas the protocol version above
  // is passed by address.
  ldap_set_option(ld, LDAP_OPT_UTF8_IO, reinterpret_cast<void *>(0));
  ber = ldap_alloc_ber(ld, 1);
  ASSERT_NE(ber, nullptr);
  // The flag follows LDAP_OPT_UTF8_IO: 1 under the default, 0 once the option is off.
  EXPECT_EQ(*ber->ber_no_xlate, 0u);
  EXPECT_EQ(*ber->ber_version, 2);
  fber_free(ber);
  ldap_unbind(ld);
}

TEST(Operations, CountedInAndOut) {
  LDAP *ld = ldap_init("localhost", 389);
  ASSERT_EQ(ldap_start_operation(ld), LDAP_SUCCESS);
  ASSERT_EQ(ldap_start_operation(ld), LDAP_SUCCESS);
  EXPECT_EQ(ld->ld_active_ops, 2u);
  ldap_end_operation(ld);
  ldap_end_operation(ld);
  // One end more than there were starts. The count is unsigned, so without a floor it would wrap
  // to a huge number.
  ldap_end_operation(ld);
  EXPECT_EQ(ld->ld_active_ops, 0u) << "never below zero";
  ldap_unbind(ld);
}

// A thread that holds the session lock cannot take it again: the bracket
// fails as a failed lock does (code 129 for the call and the thread) and
// leaves the count alone.
TEST(Operations, RefusedToTheHolderOfTheSessionLock) {
  LDAP *ld = ldap_init("localhost", 389);
  ASSERT_NE(ld, nullptr);
  // Starting from a count of 1 makes both failures visible: a start that slipped through would
  // give 2, an end 0.
  ASSERT_EQ(ldap_start_operation(ld), LDAP_SUCCESS);
  ASSERT_EQ(dzpt_mutex_lock(&ld->ld_lock), 0);
  EXPECT_EQ(ldap_start_operation(ld), LDAP_COULD_NOT_LOCK);
  ldap_end_operation(ld);
  EXPECT_EQ(ld->ld_active_ops, 1u);
  ASSERT_EQ(dzpt_mutex_unlock(&ld->ld_lock), 0);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_COULD_NOT_LOCK);
  // The same call that had no effect under the lock now takes the count from 1 to 0.
  ldap_end_operation(ld);
  EXPECT_EQ(ld->ld_active_ops, 0u);
  ldap_unbind(ld);
}

// Trace lines go to a file for the length of a test.
class TraceCapture {
 public:
  TraceCapture() : dir_("trace"), path_((dir_ / "trace.log").string()) {
    // The file is chosen before the mask is raised, so that the first trace lines already land in
    // it.
    ldap_debug_set_file(path_.c_str());
    ldap_debug_set_mask(0xFFFF);
  }
  ~TraceCapture() {
    ldap_debug_set_mask(0);
    ldap_debug_set_file("stderr");
  }
  std::string text() {
    // Tracing leaves the file before it is read. Lines traced after this call go to stderr, so
    // call it once everything of interest has happened.
    ldap_debug_set_file("stderr");
    return dz::test::read_file(path_);
  }

 private:
  // Must stay declared before path_, which the constructor builds from it.
  dz::test::TempDir dir_;
  std::string path_;
};

TEST(Trace, InitAndUnbindLines) {
  TraceCapture trace;
  EXPECT_EQ(ldap_init(nullptr, -5), nullptr);
  LDAP *ld = ldap_init("h1", 0);
  ldap_unbind_s(ld);
  std::string text = trace.text();
  EXPECT_NE(text.find("ldap_init: defhost=(null), defport=-5\n"), std::string::npos);
  EXPECT_NE(text.find("ldap_init: bad port (-5)\n"), std::string::npos);
  // The port is traced as resolved: 0 was passed and 389 is printed.
  EXPECT_NE(text.find("ldap_init: defhost(h1) defport(389)\n"), std::string::npos);
  EXPECT_NE(text.find("ldap_unbind_s\n"), std::string::npos);
  EXPECT_NE(text.find("MUTEX "), std::string::npos);
}

// A guard that cannot take its mutex says so with the lock-failure trace of
// the place that declared it and code 129, and never unlocks what it did
// not lock; one that could holds the mutex until its scope ends.
TEST(MutexGuard, FailureIsTracedAndHeldLockIsReleased) {
  // LDAP_MUTEX_GUARD picks this constant up by name, and the trace expected below shows it as the
  // file.
  constexpr char kSourcePath[] = "tests/session/guard";
  // Zeroed but never passed to dzpt_mutex_init, which is what makes the lock fail.
  dzpt_mutex_t never_made{};
  TraceCapture trace;
  // The guard must stay on the very next line, or the number expected in the trace no longer
  // matches.
  int line = __LINE__ + 1;
  { LDAP_MUTEX_GUARD(failed, &never_made);
    EXPECT_FALSE(failed.locked());
    EXPECT_EQ(failed.status(), LDAP_COULD_NOT_LOCK);
  }
  std::string text = trace.text();
  EXPECT_NE(text.find("Error in pthread_mutex_lock at File tests/session/guard, Line " + std::to_string(line)),
            std::string::npos)
      << text;
  // The guard's scope has ended by now, so a wrong unlock by its destructor would already be in
  // the text.
  EXPECT_EQ(text.find("Error in pthread_mutex_unlock"), std::string::npos) << text;

  dzpt_mutex_t m;
  ASSERT_EQ(dzpt_mutex_init(&m, nullptr), 0);
  {
    LDAP_MUTEX_GUARD(held, &m);
    EXPECT_TRUE(held.locked());
    // EDEADLK, not the EBUSY that another thread's lock would give, shows that the owner is the
    // calling thread.
    EXPECT_EQ(dzpt_mutex_trylock(&m), EDEADLK) << "held by this thread";
  }
  // A successful trylock takes the mutex, so the test has to unlock it again.
  ASSERT_EQ(dzpt_mutex_trylock(&m), 0) << "released at the end of the scope";
  dzpt_mutex_unlock(&m);
  {
    LDAP_MUTEX_GUARD(early, &m);
    early.unlock();
    EXPECT_FALSE(early.locked());
    ASSERT_EQ(dzpt_mutex_trylock(&m), 0) << "released by unlock()";
    // The mutex is free when the guard's destructor runs, so an unlock there would hit a mutex
    // that nobody holds.
    dzpt_mutex_unlock(&m);
  }  // and not a second time here
  EXPECT_EQ(dzpt_mutex_destroy(&m), 0);
}

}  // namespace
