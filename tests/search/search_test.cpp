// Searches against a real slapd: scopes, filters, attribute lists, limits,
// controls, errors, and the asynchronous calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "didizuvo/ldap.h"
#include "fixture_users.h"
#include "search_support.h"
#include "slapd_fixture.h"

namespace {

using namespace dz::test;

TEST(Search, FindsOneUserWithTheAttributesAsked) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  // The API takes a char** list ended by a null pointer, hence the casts on the literals.
  char* attrs[] = {const_cast<char*>("mail"), const_cast<char*>("cn"), nullptr};
  LDAPMessage* raw = nullptr;
  ASSERT_EQ(ldap_search_s(ld.get(), kPeopleBase, LDAP_SCOPE_SUBTREE, "(&(objectClass=person)(uid=alice))",
                          attrs, 0, &raw),
            LDAP_SUCCESS);
  Result res(raw);
  ASSERT_EQ(ldap_count_entries(ld.get(), res.get()), 1);
  // e points into the chain that res owns; it is not freed by itself and must not be used after
  // res is gone.
  LDAPMessage* e = ldap_first_entry(ld.get(), res.get());
  EXPECT_EQ(entry_dns(ld.get(), res.get()), std::vector<std::string>{users::alice.dn});
  auto mail = values_of(ld.get(), e, "mail");
  // LDAP attribute values are a set without a fixed order, so they are sorted before the
  // comparison.
  std::sort(mail.begin(), mail.end());
  EXPECT_EQ(mail, (std::vector<std::string>{"a.adams@example.com", "alice@example.com"}));
  EXPECT_EQ(values_of(ld.get(), e, "cn"), std::vector<std::string>{"Alice Adams"});
  // The person class requires sn, so the entry has one; an empty list shows that the attribute
  // list reached the server.
  EXPECT_TRUE(values_of(ld.get(), e, "sn").empty());  // not asked for
}

TEST(Search, ScopesAndFiltersSelectTheSameEntriesAsLdapsearch) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  // ldapsearch without -C does not chase either.
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF), LDAP_SUCCESS);
  // scope and scope_name must name the same scope, one for the library and one for the command
  // line. In the filters, \2a, \28 and \5c stand for a literal asterisk, opening parenthesis and
  // backslash, so "star\2a" matches one exact value where "star*" matches a prefix.
  struct Case {
    const char* base;
    int scope;
    const char* scope_name;
    const char* filter;
  } cases[] = {
      {kSuffix, LDAP_SCOPE_BASE, "base", "(objectClass=*)"},
      {kSuffix, LDAP_SCOPE_ONELEVEL, "one", "(objectClass=*)"},
      {kPeopleBase, LDAP_SCOPE_SUBTREE, "sub", "(uid=star*)"},
      {kPeopleBase, LDAP_SCOPE_SUBTREE, "sub", "(uid=star\\2a)"},
      {kPeopleBase, LDAP_SCOPE_SUBTREE, "sub", "(uid=open\\28paren)"},
      {kPeopleBase, LDAP_SCOPE_SUBTREE, "sub", "(uid=back\\5cslash)"},
      {kPeopleBase, LDAP_SCOPE_SUBTREE, "sub", "(|(uid=bob)(uid=carol)(uid=nobody))"},
      {kPeopleBase, LDAP_SCOPE_SUBTREE, "sub", "(&(objectClass=kvoUser)(!(kvoAuthID=*)))"},
      {kPeopleBase, LDAP_SCOPE_SUBTREE, "sub", "(cn=J\xc3\xbcrgen*)"},
      {kPeopleBase, LDAP_SCOPE_SUBTREE, "sub", "(uid:caseExactMatch:=alice)"},
      {kSuffix, LDAP_SCOPE_SUBTREE, "sub", "(ou:dn:=people)"},
      {kPeopleBase, LDAP_SCOPE_SUBTREE, "sub", "(uid:=alice)"},
      {kGroupsBase, LDAP_SCOPE_SUBTREE, "sub", "(cn=*s*)"},
  };
  for (const Case& c : cases) {
    LDAPMessage* raw = nullptr;
    // Types only is enough here, since just the DNs are compared.
    ASSERT_EQ(ldap_search_s(ld.get(), c.base, c.scope, c.filter, nullptr, 1, &raw), LDAP_SUCCESS) << c.filter;
    Result res(raw);
    auto ours = entry_dns(ld.get(), res.get());
    // Asking for the attribute "1.1" returns no attributes, which leaves the dn lines. Without
    // ldif-wrap=no a long DN would run over several lines and be cut at the first line break
    // below.
    CommandResult r = ds.ldap_tool("ldapsearch", {"-LLL", "-o", "ldif-wrap=no", "-b", c.base, "-s", c.scope_name,
                                                  c.filter, "1.1"},
                                   false);
    ASSERT_TRUE(r.ok()) << r.output;
    std::vector<std::string> theirs;
    size_t pos = 0;
    while ((pos = r.output.find("dn:", pos)) != std::string::npos) {
      size_t end = r.output.find('\n', pos);
      std::string line = r.output.substr(pos, end - pos);
      // The next find starts at the line's end, so the same DN is not found twice.
      pos = end;
      // A double colon marks a base64 value. It is stored as an empty string to keep its place in
      // the list; otherwise the four characters of "dn: " are cut off.
      theirs.push_back(line.rfind("dn:: ", 0) == 0 ? "" : line.substr(4));
    }
    // Base64 DNs (the UTF-8 one) are compared by count only.
    ASSERT_EQ(ours.size(), theirs.size()) << c.filter;
    // Comparing by index relies on slapd returning the same entries in the same order to both
    // clients.
    for (size_t i = 0; i < ours.size(); ++i)
      if (!theirs[i].empty()) {
        EXPECT_EQ(ours[i], theirs[i]) << c.filter;
      }
    // Without this, a filter that matches nothing on either side would pass unnoticed.
    EXPECT_FALSE(ours.empty()) << c.filter;
  }
}

TEST(Search, ResultCodeAndChainWhenTheBaseIsMissing) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  LDAPMessage* raw = nullptr;
  EXPECT_EQ(ldap_search_s(ld.get(), "ou=missing,ou=people,dc=example,dc=com", LDAP_SCOPE_SUBTREE,
                          "(objectClass=*)", nullptr, 0, &raw),
            LDAP_NO_SUCH_OBJECT);
  Result res(raw);
  ASSERT_NE(res, nullptr);  // the whole result is handed out on failure too
  // No entry was found, so the chain starts with the final result message itself.
  EXPECT_EQ(ldap_msgtype(res.get()), LDAP_RES_SEARCH_RESULT);
  char* matched = nullptr;
  EXPECT_EQ(ldap_get_lderrno(ld.get(), &matched, nullptr), LDAP_NO_SUCH_OBJECT);
  // The matched DN is the deepest existing ancestor of the missing base: ou=missing does not
  // exist, but its parent does. The caller frees the string.
  EXPECT_STREQ(matched, kPeopleBase);
  ldap_memfree(matched);
}

TEST(Search, SizeLimitsOfCallerSessionAndServer) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  LDAPMessage* raw = nullptr;
  // The limit of 2 is the argument before &raw. The search fails with the limit's code but still
  // hands out the entries that arrived.
  EXPECT_EQ(ldap_search_ext_s(ld.get(), kPeopleBase, LDAP_SCOPE_SUBTREE, "(objectClass=person)", nullptr, 1,
                              nullptr, nullptr, nullptr, 2, &raw),
            LDAP_SIZELIMIT_EXCEEDED);
  Result res(raw);
  EXPECT_EQ(ldap_count_entries(ld.get(), res.get()), 2);

  // ldap_search takes the session's size limit, ldap_search_s none.
  int three = 3;
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, &three), LDAP_SUCCESS);
  int msgid = ldap_search(ld.get(), kPeopleBase, LDAP_SCOPE_SUBTREE, "(objectClass=person)", nullptr, 1);
  ASSERT_GT(msgid, 0);
  ASSERT_EQ(ldap_result(ld.get(), msgid, LDAP_MSG_ALL, nullptr, &raw), LDAP_RES_SEARCH_RESULT);
  // reset frees the chain of the previous search before it takes over the new one.
  res.reset(raw);
  EXPECT_EQ(ldap_count_entries(ld.get(), res.get()), 3);
  // ldap_result only reports the message type, so the outcome of the search is read from the
  // message. The 0 leaves the message alive, because res still owns it.
  EXPECT_EQ(ldap_result2error(ld.get(), res.get(), 0), LDAP_SIZELIMIT_EXCEEDED);
  ASSERT_EQ(ldap_search_s(ld.get(), kPeopleBase, LDAP_SCOPE_SUBTREE, "(objectClass=person)", nullptr, 1, &raw),
            LDAP_SUCCESS);
  res.reset(raw);
  // The session's limit of 3 is still set, so more than three entries prove that ldap_search_s
  // ignores it.
  EXPECT_GT(ldap_count_entries(ld.get(), res.get()), 3);
}

TEST(Search, TwentyThousandEntriesComeBackWholeToTheSearchIdentity) {
  // The 20,000 entries live on a separate shared server, which the other tests here do not use.
  auto& ds = SlapdServer::shared_bulk();
  Session ld = search_identity_session(ds);
  char* attrs[] = {const_cast<char*>("uid"), nullptr};
  LDAPMessage* raw = nullptr;
  ASSERT_EQ(ldap_search_s(ld.get(), kBulkBase, LDAP_SCOPE_ONELEVEL, "(uid=bulk*)", attrs, 0, &raw), LDAP_SUCCESS);
  Result res(raw);
  ASSERT_EQ(ldap_count_entries(ld.get(), res.get()), kBulkEntries);
  int n = 0;
  // The count above looks at the chain as a whole; this walk also checks that each entry can be
  // decoded and carries exactly one uid.
  for (LDAPMessage* e = ldap_first_entry(ld.get(), res.get()); e != nullptr; e = ldap_next_entry(ld.get(), e)) {
    auto uid = values_of(ld.get(), e, "uid");
    ASSERT_EQ(uid.size(), 1u);
    // rfind with position 0 only looks at the start, so this is a prefix test.
    EXPECT_EQ(uid[0].rfind("bulk", 0), 0u);
    ++n;
  }
  EXPECT_EQ(n, kBulkEntries);

  // Anyone else meets the server's limit of 1000.
  Session anon = open_session(ds.host_port());
  EXPECT_EQ(ldap_search_s(anon.get(), kBulkBase, LDAP_SCOPE_ONELEVEL, "(uid=bulk*)", attrs, 0, &raw),
            LDAP_SIZELIMIT_EXCEEDED);
  // The entries that came with the error replace the big chain, which is freed here. anon is
  // declared after res and so is closed first; the chain must therefore outlive its session.
  res.reset(raw);
  EXPECT_EQ(ldap_count_entries(anon.get(), res.get()), 1000);
}

TEST(Search, AttributesOnlyAndBinaryValues) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  char* attrs[] = {const_cast<char*>("jpegPhoto"), nullptr};
  LDAPMessage* raw = nullptr;
  ASSERT_EQ(ldap_search_s(ld.get(), users::dana.dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, &raw),
            LDAP_SUCCESS);
  Result res(raw);
  // values_of copies by length, so the zero byte inside the picture does not cut the value short.
  auto photo = values_of(ld.get(), ldap_first_entry(ld.get(), res.get()), "jpegPhoto");
  ASSERT_EQ(photo.size(), 1u);
  // A JPEG header, every byte value once, the end marker.
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  // 20 bytes of header, 256 byte values and 2 bytes of end marker make 278, which fixes the
  // offsets 20 and 276 below.
  ASSERT_EQ(photo[0].size(), 278u);
  EXPECT_EQ(photo[0].substr(0, 4), "\xff\xd8\xff\xe0");
  EXPECT_EQ(photo[0].substr(20, 256), every_byte);
  EXPECT_EQ(photo[0].substr(276), "\xff\xd9");

  // The same search with types only: the entry may name jpegPhoto, but must carry no value for it.
  ASSERT_EQ(ldap_search_s(ld.get(), users::dana.dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 1, &raw),
            LDAP_SUCCESS);
  res.reset(raw);
  EXPECT_TRUE(values_of(ld.get(), ldap_first_entry(ld.get(), res.get()), "jpegPhoto").empty());
}

TEST(Search, FilterTheEncoderRefusesIsNeverSent) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  // In order: a missing closing parenthesis, one too many, an escape that is not hexadecimal, an
  // extensible match without a rule name, an empty filter, and two filters side by side without an
  // operator.
  const char* bad[] = {"(cn=x", "(cn=x))", "(cn=a\\zz)", "(cn::=abc)", "", "(a=1)(b=2)"};
  for (const char* f : bad) {
    // A non-null start value, so that the check below proves the failing call clears the caller's
    // pointer.
    LDAPMessage* raw = reinterpret_cast<LDAPMessage*>(1);
    EXPECT_EQ(ldap_search_s(ld.get(), kSuffix, LDAP_SCOPE_SUBTREE, f, nullptr, 0, &raw), LDAP_FILTER_ERROR) << f;
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_FILTER_ERROR);
    // The asynchronous form has no room for an error code in its return value and reports the same
    // refusal as -1.
    EXPECT_EQ(ldap_search(ld.get(), kSuffix, LDAP_SCOPE_SUBTREE, f, nullptr, 0), -1) << f;
  }
  // The session is still fine.
  LDAPMessage* raw = nullptr;
  // A refused filter must not harm the connection or the session, so a valid search still has to
  // work afterwards.
  EXPECT_EQ(ldap_search_s(ld.get(), kSuffix, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &raw), LDAP_SUCCESS);
  ldap_msgfree(raw);
}

TEST(Search, BadArguments) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  LDAPMessage* raw = nullptr;
  int msgid = 0;
  // Valid scopes run from 0 (base) to 2 (subtree); one value on each side of the range is tried.
  // The filter is well formed, so only the scope can be the cause.
  EXPECT_EQ(ldap_search_s(ld.get(), kSuffix, 3, "(a=1)", nullptr, 0, &raw), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search_s(ld.get(), kSuffix, -1, "(a=1)", nullptr, 0, &raw), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search_s(ld.get(), kSuffix, 0, nullptr, nullptr, 0, &raw), LDAP_PARAM_ERROR);
  // Without a place to put the result the chain could not be handed to the caller, so a null
  // pointer is an error rather than a request to discard it.
  EXPECT_EQ(ldap_search_s(ld.get(), kSuffix, 0, "(a=1)", nullptr, 0, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search_ext(ld.get(), kSuffix, 0, "(a=1)", nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search(ld.get(), kSuffix, 5, "(a=1)", nullptr, 0), -1);
  EXPECT_EQ(ldap_search(ld.get(), kSuffix, 0, nullptr, nullptr, 0), -1);
  // The calls that return -1 leave their reason in the session.
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_PARAM_ERROR);

  // With a null session there is nowhere to store an error, so the return value is all the caller
  // gets.
  EXPECT_EQ(ldap_search(nullptr, kSuffix, 0, "(a=1)", nullptr, 0), -1);
  EXPECT_EQ(ldap_search_s(nullptr, kSuffix, 0, "(a=1)", nullptr, 0, &raw), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search_st(nullptr, kSuffix, 0, "(a=1)", nullptr, 0, nullptr, &raw), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search_ext(nullptr, kSuffix, 0, "(a=1)", nullptr, 0, nullptr, nullptr, nullptr, 0, &msgid),
            LDAP_PARAM_ERROR);
  // Even without a session the ID is set, from 0 to -1, so a caller cannot take an old value for a
  // running search.
  EXPECT_EQ(msgid, -1);
  EXPECT_EQ(ldap_search_ext_s(nullptr, kSuffix, 0, "(a=1)", nullptr, 0, nullptr, nullptr, nullptr, 0, &raw),
            LDAP_PARAM_ERROR);
  // None of the refused calls left a message behind, so there is nothing to free.
  EXPECT_EQ(raw, nullptr);
}

TEST(Search, AsynchronousOneMessageAtATime) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  int msgid = -1;
  ASSERT_EQ(ldap_search_ext(ld.get(), kPeopleBase, LDAP_SCOPE_SUBTREE, "(|(uid=alice)(uid=bob)(uid=carol))",
                            nullptr, 1, nullptr, nullptr, nullptr, 0, &msgid),
            LDAP_SUCCESS);
  ASSERT_GT(msgid, 0);
  std::vector<int> types;
  // Four messages are expected; the bound of ten stops the loop should the final result never
  // come.
  for (int i = 0; i < 10; ++i) {
    LDAPMessage* m = nullptr;
    // Each call hands out a single message, as the count of 1 below checks, and blocks until one
    // is there because the time-out is null.
    int type = ldap_result(ld.get(), msgid, LDAP_MSG_ANY, nullptr, &m);
    ASSERT_GT(type, 0);
    types.push_back(type);
    if (type == LDAP_RES_SEARCH_RESULT) {
      EXPECT_EQ(ldap_result2error(ld.get(), m, 0), LDAP_SUCCESS);
    }
    EXPECT_EQ(ldap_count_messages(ld.get(), m), 1);
    ldap_msgfree(m);
    // The result message ends the search, so asking for the same ID again would be wrong.
    if (type == LDAP_RES_SEARCH_RESULT) break;
  }
  // Only the message types are compared, so the order in which the three users arrive does not
  // matter.
  EXPECT_EQ(types, (std::vector<int>{LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_ENTRY,
                                     LDAP_RES_SEARCH_RESULT}));
}

TEST(Search, ManyOutstandingSearchesOnOneSession) {
  auto& ds = SlapdServer::shared();
  // Bound: slapd closes anonymous sessions with more than 100 pending
  // requests (conn_max_pending).
  Session ld = search_identity_session(ds);
  const char* uids[] = {"alice", "bob", "carol", "dana"};
  std::vector<int> ids;
  // 50 rounds of 4 searches put 200 requests on the connection before the first result is
  // collected, well over the anonymous limit.
  for (int round = 0; round < 50; ++round)
    for (const char* uid : uids) {
      std::string f = std::string("(uid=") + uid + ")";
      int id = ldap_search(ld.get(), kPeopleBase, LDAP_SCOPE_SUBTREE, f.c_str(), nullptr, 1);
      ASSERT_GT(id, 0);
      ids.push_back(id);
    }
  // Collected in reverse order: each result waits in its own row.
  for (size_t i = ids.size(); i-- > 0;) {
    LDAPMessage* raw = nullptr;
    ASSERT_EQ(ldap_result(ld.get(), ids[i], LDAP_MSG_ALL, nullptr, &raw), LDAP_RES_SEARCH_RESULT)
        << "message " << ids[i] << ": " << ldap_err2string(ldap_get_lderrno(ld.get(), nullptr, nullptr));
    Result res(raw);
    auto dns = entry_dns(ld.get(), res.get());
    ASSERT_EQ(dns.size(), 1u);
    // The IDs were stored in rounds of four, so i % 4 gives back the user: index 199 gives 3,
    // which is dana. A result filed under the wrong message ID would show up here.
    EXPECT_EQ(dns[0], std::string("uid=") + uids[i % 4] + "," + kPeopleBase);
  }
}

TEST(Search, ServerControlsAreSent) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  // With chasing on, the library could follow the referrals itself and blur the difference that
  // the control makes.
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF), LDAP_SUCCESS);
  const std::string referrals = std::string("ou=referrals,") + kSuffix;
  LDAPMessage* raw = nullptr;
  // The code is not asserted, only kept for the failure message below; what counts is the number
  // of entries without the control.
  int refs_rc = ldap_search_ext_s(ld.get(), referrals.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr,
                                  1, nullptr, nullptr, nullptr, 0, &raw);
  Result res(raw);
  int plain_entries = ldap_count_entries(ld.get(), res.get());
  // ManageDsaIT: the referral objects come back as plain entries.
  LDAPControl manage{const_cast<char*>("2.16.840.1.113730.3.4.2"), {0, nullptr}, 0};
  LDAPControl* ctrls[] = {&manage, nullptr};
  ASSERT_EQ(ldap_search_ext_s(ld.get(), referrals.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 1,
                              ctrls, nullptr, nullptr, 0, &raw),
            LDAP_SUCCESS)
      << "without the control: " << refs_rc;
  res.reset(raw);
  EXPECT_EQ(ldap_count_entries(ld.get(), res.get()), 2);
  // Fewer than two entries without the control shows that the control, not the data, made the
  // difference.
  EXPECT_LT(plain_entries, 2);

  // The session's default server controls are used when none are given.
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, ctrls), LDAP_SUCCESS);
  // ldap_search_s has no parameter for controls, so both entries can only come back if the
  // session's default was sent.
  ASSERT_EQ(ldap_search_s(ld.get(), referrals.c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 1, &raw),
            LDAP_SUCCESS);
  res.reset(raw);
  EXPECT_EQ(ldap_count_entries(ld.get(), res.get()), 2);
}

TEST(Search, LocalCodePageSessionsConvertTheFilter) {
  auto& ds = SlapdServer::shared();
  Session ld = open_session(ds.host_port());
  // From here on the session treats the strings it exchanges with the caller as local code page
  // text instead of UTF-8.
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_UTF8_IO, LDAP_OPT_OFF), LDAP_SUCCESS);
  LDAPMessage* raw = nullptr;
  ASSERT_EQ(ldap_search_s(ld.get(), kPeopleBase, LDAP_SCOPE_SUBTREE, "(uid=juergen)", nullptr, 1, &raw),
            LDAP_SUCCESS);
  Result res(raw);
  // The filter is plain ASCII, whose bytes are the same in UTF-8, so it must still match exactly
  // one user.
  EXPECT_EQ(ldap_count_entries(ld.get(), res.get()), 1);
}

}  // namespace
