// Synchronous searches and binds against servers that fail after sending
// part of a result: what arrived is handed out with the failure, nothing is
// lost or freed behind the caller's back. Run under LeakSanitizer (the ASan
// build) and valgrind, these also check that nothing leaks.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "didizuvo/ldap.h"
#include "ldap_pdu.h"
#include "scripted_peer.h"
#include "search_support.h"

namespace {

using namespace dz::test;
using namespace std::chrono_literals;

const char* const kBase = "dc=x";
const char* const kFilter = "(objectClass=*)";

std::string two_entries(int id) {
  return pdu::search_entry(id, "cn=one,dc=x", {{"cn", {"one"}}}) +
         pdu::search_entry(id, "cn=two,dc=x", {{"cn", {"two"}}});
}

// The answer to the search just read: two entries, then `after`.
PeerStep entries_then(std::function<std::string(int id)> after) {
  return step::reply([after](const PeerContext& c) { return two_entries(c.last_message_id) + after(c.last_message_id); });
}

// The three synchronous forms, each with a wait long enough never to end.
struct SyncForm {
  const char* name;
  std::function<int(LDAP*, LDAPMessage**)> search;
};

const std::vector<SyncForm>& sync_forms() {
  static const std::vector<SyncForm> forms = {
      {"ldap_search_s",
       [](LDAP* ld, LDAPMessage** res) { return ldap_search_s(ld, kBase, LDAP_SCOPE_SUBTREE, kFilter, nullptr, 0, res); }},
      {"ldap_search_st",
       [](LDAP* ld, LDAPMessage** res) {
         struct timeval wait = {20, 0};
         return ldap_search_st(ld, kBase, LDAP_SCOPE_SUBTREE, kFilter, nullptr, 0, &wait, res);
       }},
      {"ldap_search_ext_s",
       [](LDAP* ld, LDAPMessage** res) {
         struct timeval wait = {20, 0};
         return ldap_search_ext_s(ld, kBase, LDAP_SCOPE_SUBTREE, kFilter, nullptr, 0, nullptr, nullptr, &wait, 0,
                                  res);
       }},
  };
  return forms;
}

struct FailingServer {
  const char* name;
  std::vector<PeerStep> script;
  int expected;       // the answer of the synchronous search
  bool closed;        // the connection is gone afterwards
  int messages;       // in the chain handed out
};

std::vector<FailingServer> failing_servers() {
  auto nothing = [](int) { return std::string(); };
  return {
      // The pause lets the entries be read before the reset discards the
      // connection.
      {"reset", {step::read_pdu(), entries_then(nothing), step::wait(500ms), step::reset()}, LDAP_SERVER_DOWN, true, 2},
      {"orderly close", {step::read_pdu(), entries_then(nothing), step::close()}, LDAP_SERVER_DOWN, true, 2},
      {"refused header",
       {step::read_pdu(), entries_then([](int) { return std::string("\x30\x00", 2); }), step::never_answer()},
       LDAP_SERVER_DOWN, true, 2},
      {"PDU without message ID",
       {step::read_pdu(), entries_then([](int) { return std::string("\x30\x03\x04\x01\x41", 5); }),
        step::never_answer()},
       LDAP_DECODING_ERROR, true, 2},
      {"unknown protocol op",
       {step::read_pdu(), entries_then([](int id) { return pdu::message(id, pdu::tlv(0x5e, "")); }),
        step::never_answer()},
       LDAP_DECODING_ERROR, true, 2},
      {"negative result code",
       {step::read_pdu(), entries_then([](int id) { return pdu::search_done(id, INT_MIN); }), step::never_answer()},
       LDAP_DECODING_ERROR, false, 3},
  };
}

TEST(SearchFailure, WhatArrivedIsHandedOutWithTheFailure) {
  for (const auto& server : failing_servers()) {
    for (const auto& form : sync_forms()) {
      SCOPED_TRACE(std::string(server.name) + " / " + form.name);
      ScriptedPeer peer(server.script);
      Session ld = open_session(peer.host_port());
      LDAPMessage* raw = nullptr;
      EXPECT_EQ(form.search(ld.get(), &raw), server.expected);
      Result res(raw);
      EXPECT_EQ(ldap_count_messages(ld.get(), res.get()), server.messages);
      EXPECT_EQ(entry_dns(ld.get(), res.get()), (std::vector<std::string>{"cn=one,dc=x", "cn=two,dc=x"}));
      if (server.closed) {
        LDAPMessage* again = nullptr;
        EXPECT_EQ(ldap_search_s(ld.get(), kBase, LDAP_SCOPE_BASE, kFilter, nullptr, 0, &again), LDAP_SERVER_DOWN)
            << "the connection is gone for good";
        EXPECT_EQ(again, nullptr);
      }
      // What was handed out outlives its session.
      ld.reset();
      Session reader = open_session("127.0.0.1:1");
      EXPECT_EQ(values_of(reader.get(), ldap_first_entry(reader.get(), res.get()), "cn"),
                std::vector<std::string>{"one"});
    }
  }
}

// A bind that gets something other than its response before the server
// goes: the stray message is freed with the session.
TEST(BindFailure, StrayMessageBeforeTheCloseIsFreedWithTheSession) {
  struct Case {
    const char* name;
    std::vector<PeerStep> script;
    int expected;
  } cases[] = {
      {"entry then close", {step::read_pdu(), entries_then([](int) { return std::string(); }), step::close()},
       LDAP_SERVER_DOWN},
      {"entry then unknown op",
       {step::read_pdu(), entries_then([](int id) { return pdu::message(id, pdu::tlv(0x5e, "")); }),
        step::never_answer()},
       LDAP_DECODING_ERROR},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(c.script);
    Session ld = open_session(peer.host_port());
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), "cn=x", "secret"), c.expected) << c.name;
  }
}

// A search that timed out leaves its entries in the table; a caller may
// still take them (LDAP_RES_ANY finds the thread's unfinished row). When
// the rest of that result comes in during a later search, the row goes,
// but the entries held stay the caller's.
TEST(SearchFailure, EntriesHeldSurviveTheLateEndOfATimedOutSearch) {
  ScriptedPeer peer({step::read_pdu(), entries_then([](int) { return std::string(); }), step::read_pdu(),
                     step::send(pdu::search_done(1, 0)),
                     step::reply([](const PeerContext& c) { return pdu::search_done(c.last_message_id, 0); }),
                     step::never_answer()});
  Session ld = open_session(peer.host_port());
  LDAPMessage* raw = nullptr;
  struct timeval short_wait = {0, 300000};
  ASSERT_EQ(ldap_search_st(ld.get(), kBase, LDAP_SCOPE_SUBTREE, kFilter, nullptr, 0, &short_wait, &raw), LDAP_TIMEOUT);
  EXPECT_EQ(raw, nullptr);

  std::vector<Result> held;
  for (int i = 0; i < 2; i++) {
    struct timeval poll = {0, 0};
    LDAPMessage* m = nullptr;
    ASSERT_EQ(ldap_result(ld.get(), LDAP_RES_ANY, LDAP_MSG_ANY, &poll, &m), LDAP_RES_SEARCH_ENTRY);
    held.emplace_back(m);
  }
  ASSERT_EQ(ldap_search_s(ld.get(), kBase, LDAP_SCOPE_BASE, kFilter, nullptr, 0, &raw), LDAP_SUCCESS);
  ldap_msgfree(raw);
  ASSERT_TRUE(peer.wait_for_connections(1, 1s));
  auto pdus = peer.pdus(0);
  ASSERT_GE(pdus.size(), 2u);
  ASSERT_EQ(pdus[0].message_id, 1) << "the late result answers the first search";

  EXPECT_EQ(entry_dns(ld.get(), held[0].get()), std::vector<std::string>{"cn=one,dc=x"});
  EXPECT_EQ(values_of(ld.get(), held[1].get(), "cn"), std::vector<std::string>{"two"});
  EXPECT_EQ(ldap_msgfree(held[0].release()), LDAP_RES_SEARCH_ENTRY);
  ld.reset();
  EXPECT_EQ(ldap_msgfree(held[1].release()), LDAP_RES_SEARCH_ENTRY);
}

// Bytes the heap has handed out, mapped blocks (large ones) included.
size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Ten searches that each get a 20 MB entry and then lose the server hold no
// more memory than one: each failed result is the caller's to free, and
// freeing it gives everything back. (Under a sanitizer or valgrind the heap
// figures are not glibc's; their leak checks do this job there.)
TEST(SearchFailure, LargeEntriesOfFailedSearchesAreNotKept) {
  const std::string big(20u << 20, 'v');
  const std::string entry_then_close = pdu::search_entry(1, "cn=big,dc=x", {{"description", {big}}});
  ScriptedPeer peer({step::read_pdu(), step::send(entry_then_close), step::close()});
  size_t searches = 0;
  auto failed_search = [&] {
    Session ld = open_session(peer.host_port());
    LDAPMessage* raw = nullptr;
    EXPECT_EQ(ldap_search_s(ld.get(), kBase, LDAP_SCOPE_SUBTREE, kFilter, nullptr, 0, &raw), LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_count_entries(ld.get(), raw), 1);
    ldap_msgfree(raw);
    // The peer's own copy of what it sent is gone only once its script is.
    EXPECT_TRUE(peer.wait_done(++searches, 10s));
  };
  failed_search();
  size_t after_one = heap_in_use();
  for (int i = 1; i < 10; i++) failed_search();
  size_t after_ten = heap_in_use();
  EXPECT_LT(after_ten, after_one + (8u << 20)) << "after one: " << after_one << ", after ten: " << after_ten;
}

}  // namespace

// A caller who waits for a search that a timed-out synchronous call gave up
// learns at once when the rest arrives and the row is released, rather than
// sleeping out its whole wait (or for ever, with no time-out).
TEST(SearchFailure, WaitForAGivenUpSearchEndsWhenItsRowIsReleased) {
  ScriptedPeer peer({step::read_pdu(), step::send(pdu::search_entry(1, "cn=one,dc=x", {{"cn", {"one"}}})),
                     step::wait(800ms), step::send(pdu::search_done(1, 0)), step::never_answer()});
  Session ld = open_session(peer.host_port());
  LDAPMessage* raw = nullptr;
  struct timeval short_wait = {0, 300000};
  ASSERT_EQ(ldap_search_st(ld.get(), kBase, LDAP_SCOPE_SUBTREE, kFilter, nullptr, 0, &short_wait, &raw), LDAP_TIMEOUT);
  ldap_msgfree(raw);

  struct timeval long_wait = {3, 0};
  LDAPMessage* m = nullptr;
  auto start = std::chrono::steady_clock::now();
  int rc = ldap_result(ld.get(), 1, LDAP_MSG_ALL, &long_wait, &m);
  auto took = std::chrono::steady_clock::now() - start;
  if (m != nullptr) ldap_msgfree(m);
  EXPECT_LT(took, 2s) << "rc " << rc;
  EXPECT_EQ(rc, -1);
}
