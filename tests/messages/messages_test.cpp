// Response chains: walking and counting, entries and references, values,
// DNs, references, and freeing messages out of their message-table rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "didizuvo/ldap.h"
#include "libldap/ldap_error.h"
#include "libldap/ldap_int.h"
#include "libldap/ldap_message.h"
#include "libldap/ldap_table.h"
#include "msg_fixture.h"

using msgtest::Session;

namespace {

// Four messages with ID 2 linked as entry, reference, entry, result. The tests share the chain
// through its head e1, so a test that frees or relinks a message would break the release in
// TearDown.
class ChainTest : public ::testing::Test {
 protected:
  // TearDown runs before the members are destroyed, so the chain is freed while its session still
  // exists.
  Session s;
  // The null start values let TearDown tell whether SetUp got as far as building the chain.
  LDAPMessage *e1 = nullptr, *ref = nullptr, *e2 = nullptr, *done = nullptr;

  void SetUp() override {
    // conn() dereferences the session handle, so this check must come before the first message is
    // built.
    ASSERT_NE(s.ld(), nullptr);
    e1 = msgtest::entry(s.conn(), 2, "cn=a,o=x", "cn", {"a"});
    ref = msgtest::reference(s.conn(), 2, {"ldap://other/o=x"});
    e2 = msgtest::entry(s.conn(), 2, "cn=b,o=x", "cn", {"b"});
    done = msgtest::result(s.conn(), 2, LDAP_RES_SEARCH_RESULT, LDAP_SUCCESS);
    // The returned head is ignored because it is e1 itself.
    msgtest::chain({e1, ref, e2, done});
  }
  void TearDown() override {
    if (e1 != nullptr) {
      // Freeing from the head takes the whole chain, and the return value is the type of the last
      // message freed, here the result and not the entry passed in.
      EXPECT_EQ(ldap_msgfree(e1), LDAP_RES_SEARCH_RESULT);
    }
  }
};

TEST_F(ChainTest, CountsAndWalksEntriesAndReferences) {
  LDAP *ld = s.ld();
  EXPECT_EQ(ldap_count_entries(ld, e1), 2);
  EXPECT_EQ(ldap_count_references(ld, e1), 1);
  EXPECT_EQ(ldap_count_messages(ld, e1), 4);

  // The "first" calls consider the message they are given, the "next" calls start behind it. From
  // e1 the first entry is therefore e1, and the next one skips the reference and gives e2.
  EXPECT_EQ(ldap_first_entry(ld, e1), e1);
  EXPECT_EQ(ldap_next_entry(ld, e1), e2);
  EXPECT_EQ(ldap_next_entry(ld, e2), nullptr);
  EXPECT_EQ(ldap_first_entry(ld, ref), e2) << "the walk starts at the message given";

  EXPECT_EQ(ldap_first_reference(ld, e1), ref);
  EXPECT_EQ(ldap_next_reference(ld, ref), nullptr) << "the walk starts after the reference";

  EXPECT_EQ(ldap_first_message(ld, e1), e1);
  EXPECT_EQ(ldap_next_message(ld, e1), ref);
  EXPECT_EQ(ldap_next_message(ld, done), nullptr);
}

TEST_F(ChainTest, MessageHandedOutAloneIsAChainOfOne) {
  LDAP *ld = s.ld();
  // e2 is still linked to done, so the flag alone has to stop the walk: the count is 1 although
  // msg_next is set.
  e2->msg_flags |= LDAP_MSGF_SINGLE;
  EXPECT_EQ(ldap_next_message(ld, e2), nullptr);
  EXPECT_EQ(ldap_count_messages(ld, e2), 1);
  EXPECT_EQ(ldap_count_entries(ld, e2), 1);
  EXPECT_EQ(ldap_next_entry(ld, e2), nullptr);
  // The flag is taken back so that TearDown meets the chain as SetUp built it.
  e2->msg_flags &= ~LDAP_MSGF_SINGLE;
}

TEST_F(ChainTest, NullAndInvalidArguments) {
  LDAP *ld = s.ld();
  // A null message means an empty chain and counts 0, while a null session is a bad call and
  // counts -1. The calls that return a message give null in both cases.
  EXPECT_EQ(ldap_count_messages(ld, nullptr), 0);
  EXPECT_EQ(ldap_count_entries(ld, nullptr), 0);
  EXPECT_EQ(ldap_first_entry(ld, nullptr), nullptr);
  EXPECT_EQ(ldap_count_entries(nullptr, e1), -1);
  EXPECT_EQ(ldap_first_entry(nullptr, e1), nullptr);
  EXPECT_EQ(ldap_next_message(nullptr, e1), nullptr);
  EXPECT_EQ(ldap_msgid(nullptr), -1);
  EXPECT_EQ(ldap_msgtype(nullptr), 0);
  EXPECT_EQ(ldap_msgid(e1), 2);
  EXPECT_EQ(ldap_msgtype(done), LDAP_RES_SEARCH_RESULT);
}

TEST_F(ChainTest, ValuesAndDn) {
  LDAP *ld = s.ld();
  char **vals = ldap_get_values(ld, e1, "CN");
  ASSERT_NE(vals, nullptr) << "types compare without regard to case";
  EXPECT_EQ(ldap_count_values(vals), 1);
  EXPECT_STREQ(vals[0], "a");
  ldap_value_free(vals);

  // Null alone does not say why there are no values. A missing type leaves a decoding error and a
  // null type a parameter error, so the code must be read before the next call replaces it.
  EXPECT_EQ(ldap_get_values(ld, e1, "mail"), nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_DECODING_ERROR);
  EXPECT_EQ(ldap_get_values(ld, e1, nullptr), nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_values(ld, done, "cn"), nullptr) << "a result is no entry";
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_DECODING_ERROR);

  // The name is memory of the caller's own and is released with ldap_memfree.
  char *dn = ldap_get_dn(ld, e2);
  ASSERT_NE(dn, nullptr);
  EXPECT_STREQ(dn, "cn=b,o=x");
  ldap_memfree(dn);
  EXPECT_EQ(ldap_get_dn(ld, nullptr), nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
}

// Every type in the order sent, whatever its values; the walk's state is
// freed with the BER free call.
TEST(Attributes, WalkTheTypesInOrder) {
  Session s;
  const char *cn[] = {"Alice", nullptr};
  const char *mail[] = {"a@x", nullptr};
  // The format gives the message ID, the entry's tag, the DN and three attributes, the last with
  // an empty value set. After the entry follow controls under tag 0xA0, which the walk must not
  // run into.
  LDAPMessage *e = msgtest::response(s.conn(), "{it{s{{s[v]}{s[v]}{s[]}}}t{{sb}}}", 3, LDAP_RES_SEARCH_ENTRY,
                                     "uid=al", "cn", cn, "mail", mail, "empty", 0xA0, "1.2.3", 0);
  ASSERT_NE(e, nullptr);
  std::vector<std::string> seen;
  BerElement *ber = nullptr;
  // The first call creates the walk's state in ber and the later calls advance it. Each name
  // returned belongs to the caller and is freed separately from that state.
  for (char *a = ldap_first_attribute(s.ld(), e, &ber); a != nullptr; a = ldap_next_attribute(s.ld(), e, ber)) {
    seen.emplace_back(a);
    ldap_memfree(a);
  }
  // Null ends the loop both at the end and on an error; only the session's code tells the two
  // apart.
  EXPECT_EQ(ldap_get_lderrno(s.ld(), nullptr, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(seen, (std::vector<std::string>{"cn", "mail", "empty"})) << "the controls are no attributes";
  EXPECT_EQ(ldap_next_attribute(s.ld(), e, ber), nullptr) << "the end stays the end";
  fber_free(ber);
  // Walks are independent, and values can be read while one runs.
  BerElement *one = nullptr;
  BerElement *two = nullptr;
  // Each walk keeps its own position: moving the first on to "mail" leaves the second at "cn", and
  // reading values from the same entry disturbs neither.
  char *a1 = ldap_first_attribute(s.ld(), e, &one);
  char *a2 = ldap_first_attribute(s.ld(), e, &two);
  char *b1 = ldap_next_attribute(s.ld(), e, one);
  EXPECT_STREQ(a1, "cn");
  EXPECT_STREQ(a2, "cn");
  EXPECT_STREQ(b1, "mail");
  char **v = ldap_get_values(s.ld(), e, b1);
  ASSERT_EQ(ldap_count_values(v), 1);
  EXPECT_STREQ(v[0], "a@x");
  ldap_value_free(v);
  // The names are freed only now because b1 served as the type in the value lookup above.
  for (char *p : {a1, a2, b1}) ldap_memfree(p);
  fber_free(one);
  fber_free(two);
  ldap_msgfree(e);
}

TEST(Attributes, EmptyEntryBadArgumentsAndDamage) {
  Session s;
  LDAP *ld = s.ld();
  // The three messages stand for an empty attribute list, a list holding an integer where an
  // attribute should be, and a message that is not an entry.
  LDAPMessage *bare = msgtest::response(s.conn(), "{it{s{}}}", 3, LDAP_RES_SEARCH_ENTRY, "uid=none");
  LDAPMessage *damaged = msgtest::response(s.conn(), "{it{s{i}}}", 3, LDAP_RES_SEARCH_ENTRY, "uid=bad", 5);
  LDAPMessage *done = msgtest::result(s.conn(), 3, LDAP_RES_SEARCH_RESULT, LDAP_SUCCESS);
  ASSERT_NE(bare, nullptr);
  ASSERT_NE(damaged, nullptr);
  BerElement *ber = nullptr;
  EXPECT_EQ(ldap_first_attribute(ld, bare, &ber), nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_SUCCESS) << "no attributes is no fault";
  // Even without attributes the call hands out walk state, so the caller has to free it although
  // no name came back.
  EXPECT_NE(ber, nullptr);
  fber_free(ber);

  EXPECT_EQ(ldap_first_attribute(ld, damaged, &ber), nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_DECODING_ERROR);
  fber_free(ber);
  // ber still holds the address freed just above, so the null found below shows that the call
  // cleared it.
  EXPECT_EQ(ldap_first_attribute(ld, done, &ber), nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_DECODING_ERROR) << "a result is no entry";
  EXPECT_EQ(ber, nullptr);

  // The bogus pointer shows that the out parameter is cleared even when the message is refused.
  // The last call below checks the same for a null session.
  ber = reinterpret_cast<BerElement *>(0x1);
  EXPECT_EQ(ldap_first_attribute(ld, nullptr, &ber), nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ber, nullptr);
  EXPECT_EQ(ldap_first_attribute(ld, bare, nullptr), nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_next_attribute(ld, bare, nullptr), nullptr);
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_first_attribute(nullptr, bare, &ber), nullptr);
  EXPECT_EQ(ber, nullptr);
  for (LDAPMessage *m : {bare, damaged, done}) ldap_msgfree(m);
}

TEST(Values, SeveralAttributesAndBinaryValues) {
  Session s;
  const char *cn[] = {"Alice", "Al", nullptr};
  const char *mail[] = {"a@x", nullptr};
  LDAPMessage *e = msgtest::response(s.conn(), "{it{s{{s[v]}{s[v]}{s[]}}}t{{sb}}}", 3, LDAP_RES_SEARCH_ENTRY,
                                     "uid=al", "cn", cn, "mail", mail, "empty", 0xA0, "1.2.3", 0);
  ASSERT_NE(e, nullptr);
  // "mail" is the second attribute, so the lookup has to step over "cn" and both of its values
  // first.
  char **v = ldap_get_values(s.ld(), e, "Mail");
  ASSERT_EQ(ldap_count_values(v), 1);
  EXPECT_STREQ(v[0], "a@x");
  ldap_value_free(v);

  // The length form returns counted values, so the check uses bv_len and memcmp and does not rely
  // on a terminating NUL.
  struct berval **bv = ldap_get_values_len(s.ld(), e, "cn");
  ASSERT_EQ(ldap_count_values_len(bv), 2);
  EXPECT_EQ(bv[1]->bv_len, 2u);
  EXPECT_EQ(std::memcmp(bv[1]->bv_val, "Al", 2), 0);
  ldap_value_free_len(bv);

  // The controls after the entry are not attributes of it.
  EXPECT_EQ(ldap_get_values(s.ld(), e, "1.2.3"), nullptr);
  // Counting or freeing a null list is allowed, so callers can pass on the result of a failed
  // lookup unchecked.
  EXPECT_EQ(ldap_count_values(nullptr), 0);
  EXPECT_EQ(ldap_count_values_len(nullptr), 0);
  ldap_value_free(nullptr);
  ldap_value_free_len(nullptr);
  ldap_msgfree(e);
}

TEST(Reference, UrlsAndControls) {
  Session s;
  const char *urls[] = {"ldap://a/o=x", "ldap://b/o=x", nullptr};
  // The URLs are written straight into the reference's sequence. The control that follows carries
  // an OID, criticality 1 and a value, which the format takes as pointer and length, hence the 3u.
  LDAPMessage *ref = msgtest::response(s.conn(), "{it{v}t{{sbo}}}", 4, LDAP_RES_SEARCH_REFERENCE, urls, 0xA0,
                                       "1.2.3.4", 1, "val", 3u);
  ASSERT_NE(ref, nullptr);
  char **got = nullptr;
  LDAPControl **ctrls = nullptr;
  // The last argument 0 keeps the message, which is parsed a second time below; the first parse
  // must therefore leave it readable.
  ASSERT_EQ(ldap_parse_reference(s.ld(), ref, &got, &ctrls, 0), LDAP_SUCCESS);
  ASSERT_EQ(ldap_count_values(got), 2);
  EXPECT_STREQ(got[1], "ldap://b/o=x");
  ASSERT_NE(ctrls, nullptr);
  EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.2.3.4");
  EXPECT_TRUE(ctrls[0]->ldctl_iscritical);
  ldap_value_free(got);
  ldap_control_free(ctrls);

  // Without places the reference is only checked; freeit frees it.
  EXPECT_EQ(ldap_parse_reference_np(s.ld(), ref, nullptr, nullptr, 1), LDAP_SUCCESS);

  // Not a reference: refused, and freed all the same when the caller gave it away.
  LDAPMessage *done = msgtest::result(s.conn(), 4, LDAP_RES_SEARCH_RESULT, 0);
  // done is given away with freeit 1, so the test does not touch it again even though the call
  // fails.
  EXPECT_EQ(ldap_parse_reference(s.ld(), done, &got, nullptr, 1), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_parse_reference(s.ld(), nullptr, &got, nullptr, 0), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_lderrno(s.ld(), nullptr, nullptr), LDAP_PARAM_ERROR);

  // A reference that is cut short.
  LDAPMessage *bad = ldap_msginit(s.conn());
  // The first URL claims more bytes than the set holds.
  struct berval junk = {6, const_cast<char *>("\x73\x04\x04\x05\x61\x62")};
  // The message is put together by hand because the encoder would write matching lengths. The set
  // holds 4 octets, two of them the string's header, so 2 remain where the string claims 5.
  bad->msg_type = LDAP_RES_SEARCH_REFERENCE;
  bad->msg_ber = fber_init2(&junk);
  EXPECT_EQ(ldap_parse_reference(s.ld(), bad, &got, nullptr, 1), LDAP_DECODING_ERROR);
  // A failed parse hands out no partial list.
  EXPECT_EQ(got, nullptr);
}

TEST(LastMessage, FinalResponseTypes) {
  // Entries and references are followed by further responses to the same request, so they do not
  // count as last. 0x30 is the type a fresh message carries before its real one is set.
  const struct {
    uint32_t type;
    int last;
  } cases[] = {{LDAP_RES_BIND, 1},         {LDAP_RES_SEARCH_RESULT, 1}, {LDAP_RES_MODIFY, 1},
               {LDAP_RES_ADD, 1},          {LDAP_RES_DELETE, 1},        {LDAP_RES_MODRDN, 1},
               {LDAP_RES_COMPARE, 1},      {LDAP_RES_EXTENDED, 1},      {LDAP_RES_SEARCH_ENTRY, 0},
               {LDAP_RES_SEARCH_REFERENCE, 0}, {0x30, 0}};
  for (const auto &c : cases) {
    // The check depends on the message type, so a message without a connection is enough.
    LDAPMessage *m = ldap_msginit(nullptr);
    m->msg_type = c.type;
    EXPECT_EQ(is_last_msg(m), c.last) << std::hex << c.type;
    ldap_msgfree(m);
  }
  EXPECT_EQ(is_last_msg(nullptr), 0);
}

TEST(MsgInit, FreshMessage) {
  LDAPMessage *m = ldap_msginit(nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->msg_id, 0);
  EXPECT_EQ(m->msg_type, 0x30u);
  // The marker is compared over exactly 8 bytes, with no terminator assumed.
  EXPECT_EQ(std::memcmp(m->msg_eyecatcher, "EYEALIVE", 8), 0);
  EXPECT_TRUE(ldap_validate_msg(m));
  ldap_msgfree(m);
}

TEST(MsgFree, NullAndInvalid) {
  EXPECT_EQ(ldap_msgfree(nullptr), 0);
  // The message is on the stack and carries a marker other than the live one. ldap_msgfree has to
  // notice that before releasing anything, and returns 0 as it does for null.
  LDAPMessage fake{};
  std::memcpy(fake.msg_eyecatcher, "EYEDEADE", 8);
  EXPECT_EQ(ldap_msgfree(&fake), 0);
  EXPECT_FALSE(ldap_validate_msg(&fake));
}

TEST(MsgFreeDeathTest, InvalidMessageEndsProcessWhenAsked) {
  // In this style the child process runs the test program afresh instead of continuing from a
  // fork. The variable is set inside the statement, so it changes only the child's environment,
  // and the empty pattern accepts whatever the child prints.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setenv("DIDIZUVO_HANDLE_INVALID_LEVEL", "1", 1);
        LDAPMessage fake{};
        std::memcpy(fake.msg_eyecatcher, "EYEDEADE", 8);
        ldap_msgfree(&fake);
      },
      "");
}

// A row holding a chain of three responses, as the reader leaves it.
class RowChainTest : public ::testing::Test {
 protected:
  Session s;
  // Borrowed from the session's connection, so it must not be used once the session is unbound.
  LDAPMsgTable *t = nullptr;
  // The message ID, which also selects the row.
  int id = 0;
  // The messages in the order stored, so m[0] is the row's head and m[2] its tail.
  LDAPMessage *m[3] = {};

  void SetUp() override {
    t = s.table();
    id = ldap_msg_table_get_next_msgid(t);
    ASSERT_GT(id, 0);
    // The request goes in before the responses, giving the row what an operation in progress has
    // and letting the tests see whether releasing the row drops it.
    msgtest::store_request(t, id);
    m[0] = msgtest::entry(s.conn(), id, "cn=1", "cn", {"1"});
    m[1] = msgtest::reference(s.conn(), id, {"ldap://r"});
    m[2] = msgtest::result(s.conn(), id, LDAP_RES_SEARCH_RESULT, 0);
    for (LDAPMessage *msg : m) ASSERT_EQ(put_msg_in_table(t, msg), LDAP_SUCCESS);
    row().mr_unread = nullptr;  // all handed out
  }
  // The session is checked first because one test unbinds it, after which the row can no longer be
  // reached. A null head means the test has already freed the chain.
  void TearDown() override {
    // What a test left in the row is still the caller's to free.
    if (s.ld() != nullptr && row().mr_head != nullptr) ldap_msgfree(row().mr_head);
  }
  // Looks the row up by ID at each use, so a test sees its present state after a free.
  LDAPMsgTableRow &row() { return msgtest::row_to_change(t, id); }
};

TEST_F(RowChainTest, MiddleHandedOutAloneLeavesNeighboursLinked) {
  // The flag limits the free to this one message. The return value is then its own type, and m[0]
  // and m[2] are joined in both directions.
  m[1]->msg_flags |= LDAP_MSGF_SINGLE;
  EXPECT_EQ(ldap_msgfree(m[1]), LDAP_RES_SEARCH_REFERENCE);
  EXPECT_EQ(row().mr_head, m[0]);
  EXPECT_EQ(row().mr_tail, m[2]);
  EXPECT_EQ(m[0]->msg_next, m[2]);
  EXPECT_EQ(m[2]->msg_prev, m[0]);
  EXPECT_TRUE(row().mr_flags & LDAP_ROW_INUSE);
}

TEST_F(RowChainTest, MiddleAsChainTakesTheRestAlong) {
  // Without the flag the free runs from m[1] to the end of the chain, so m[2] goes too and
  // supplies the returned type. The tail has to move back to m[0], whose next link must become
  // null.
  EXPECT_EQ(ldap_msgfree(m[1]), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(row().mr_head, m[0]);
  EXPECT_EQ(row().mr_tail, m[0]);
  EXPECT_EQ(m[0]->msg_next, nullptr);
  EXPECT_TRUE(row().mr_flags & LDAP_ROW_INUSE) << "the chain is not empty yet";
}

TEST_F(RowChainTest, HeadHandedOutAloneMovesTheHead) {
  m[0]->msg_flags |= LDAP_MSGF_SINGLE;
  EXPECT_EQ(ldap_msgfree(m[0]), LDAP_RES_SEARCH_ENTRY);
  // The new head must lose its back link, which would otherwise point to freed memory.
  EXPECT_EQ(row().mr_head, m[1]);
  EXPECT_EQ(m[1]->msg_prev, nullptr);
  EXPECT_EQ(row().mr_tail, m[2]);
}

TEST_F(RowChainTest, HeadAsChainEmptiesAndReleasesTheCompleteRow) {
  // Read before the free, because the release is judged by the change: one more free row than
  // before.
  int free_before = t->mt_free;
  EXPECT_EQ(ldap_msgfree(m[0]), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(row().mr_flags, 0u) << "complete and empty: released";
  EXPECT_EQ(row().mr_request, nullptr);
  EXPECT_EQ(t->mt_free, free_before + 1);
}

TEST_F(RowChainTest, SinglesFreedOneByOneReleaseTheRowAtTheEnd) {
  // The order of the frees is tail, head, then the one left. After the first the tail is m[1]; the
  // row stays in use although the final result is gone, because release waits until the chain is
  // empty.
  for (LDAPMessage *msg : m) msg->msg_flags |= LDAP_MSGF_SINGLE;
  EXPECT_EQ(ldap_msgfree(m[2]), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(row().mr_tail, m[1]);
  EXPECT_EQ(ldap_msgfree(m[0]), LDAP_RES_SEARCH_ENTRY);
  EXPECT_TRUE(row().mr_flags & LDAP_ROW_INUSE);
  EXPECT_EQ(ldap_msgfree(m[1]), LDAP_RES_SEARCH_REFERENCE);
  EXPECT_EQ(row().mr_flags, 0u);
}

TEST_F(RowChainTest, UnbindLeavesHandedOutResultsToTheirHolder) {
  // The caller still holds the chain it was given; the session goes first.
  EXPECT_EQ(s.unbind(), LDAP_SUCCESS);
  // Unbinding cuts the message's link to the connection, which lets the later ldap_msgfree release
  // the chain without reaching for a table that no longer exists.
  EXPECT_EQ(m[0]->msg_conn, nullptr);
  EXPECT_EQ(ldap_count_messages(nullptr, m[0]), -1) << "no session, no walk";
  EXPECT_EQ(ldap_msgfree(m[0]), LDAP_RES_SEARCH_RESULT);
}

TEST(MsgReleaseMsgid, FreesTheStoredRequest) {
  Session s;
  int id = ldap_msg_table_get_next_msgid(s.table());
  LDAPMessage *req = msgtest::store_request(s.table(), id);
  // The request is not freed here again: releasing the ID frees it along with the row, as the
  // cleared flags and request pointer show.
  ldap_msg_release_msgid(req);
  EXPECT_EQ(dz::row_view(s.table(), id).mr_flags, 0u);
  EXPECT_EQ(dz::row_view(s.table(), id).mr_request, nullptr);
}

}  // namespace
