// Many threads waiting on one session while a scripted peer answers in an
// order of its own: every thread gets exactly its own result, the socket
// passes from thread to thread as readers get their results and leave, and
// no thread sleeps on while its result is in. Every wait is bounded by a
// time-out far beyond what the answers need, so a thread left asleep shows
// as a time-out, not as a hung test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine_util.h"
#include "ldap_pdu.h"
#include "pthread/pthread_layer.h"
#include "raw_session.h"
#include "scripted_peer.h"

namespace pdu = dz::test::pdu;
namespace step = dz::test::step;
using namespace dz::engine_test;
using namespace std::chrono_literals;
using dz::test::ScriptedPeer;

namespace {

using Session = dz::test::RawSession;

constexpr int kThreads = 16;
constexpr long kPatienceSeconds = 20;

std::string entry_dn_for(int msgid) { return "uid=u" + std::to_string(msgid) + ",dc=example,dc=com"; }
std::string entry_for(int msgid) { return pdu::search_entry(msgid, entry_dn_for(msgid), {{"cn", {"u"}}}); }

// How the peer answers searches 1..kThreads once it has read them all.
enum class Order {
  reversed,      // last asked, first answered; all in one burst
  interleaved,   // every entry (last ID first), then every done (odd IDs first)
  one_by_one,    // one whole answer at a time, shuffled, with a pause before each
  split_answers  // shuffled; each entry, a pause, then its done
};

struct OrderCase {
  const char *name;
  Order order;
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

// A fixed shuffle of 1..n, so that a failure can be replayed.
std::vector<int> shuffled(int n) {
  std::vector<int> ids;
  for (int lo = 1, hi = n; lo <= hi; lo++, hi--) {
    ids.push_back(hi);
    if (lo != hi) ids.push_back(lo);
  }
  std::rotate(ids.begin(), ids.begin() + n / 3, ids.end());
  return ids;
}

ScriptedPeer::Script answers(Order order) {
  ScriptedPeer::Script script;
  for (int i = 0; i < kThreads; i++) script.push_back(step::read_pdu());
  switch (order) {
    case Order::reversed: {
      std::string all;
      for (int id = kThreads; id >= 1; id--) all += entry_for(id) + pdu::search_done(id, 0);
      script.push_back(step::send(all));
      break;
    }
    case Order::interleaved: {
      std::string all;
      for (int id = kThreads; id >= 1; id--) all += entry_for(id);
      for (int id = 1; id <= kThreads; id += 2) all += pdu::search_done(id, 0);
      for (int id = 2; id <= kThreads; id += 2) all += pdu::search_done(id, 0);
      script.push_back(step::send(all));
      break;
    }
    case Order::one_by_one:
      for (int id : shuffled(kThreads)) {
        script.push_back(step::wait(20ms));
        script.push_back(step::send(entry_for(id) + pdu::search_done(id, 0)));
      }
      break;
    case Order::split_answers:
      for (int id : shuffled(kThreads)) {
        script.push_back(step::send(entry_for(id)));
        script.push_back(step::wait(15ms));
        script.push_back(step::send(pdu::search_done(id, 0)));
      }
      break;
  }
  script.push_back(step::never_answer());
  return script;
}

// What one thread saw of its own search; empty when all was right.
std::string wait_whole(LDAP *ld, int msgid) {
  LDAPMessage *res = nullptr;
  struct timeval patience = tv(kPatienceSeconds);
  int type = ldap_result(ld, msgid, LDAP_MSG_ALL, &patience, &res);
  std::string why;
  if (type != LDAP_RES_SEARCH_RESULT)
    why = "ldap_result gave " + std::to_string(type) + ", error " + std::to_string(lderrno(ld));
  else if (chain_length(res) != 2 || entry_dn(res) != entry_dn_for(msgid) || res->msg_next->msg_id != msgid)
    why = "a result that is not its own: " + entry_dn(res);
  ldap_msgfree(res);
  return why;
}

std::string wait_one_by_one(LDAP *ld, int msgid) {
  std::vector<int> types;
  for (int i = 0; i < 3; i++) {
    LDAPMessage *msg = nullptr;
    struct timeval patience = tv(kPatienceSeconds);
    int type = ldap_result(ld, msgid, LDAP_MSG_ANY, &patience, &msg);
    bool own = msg != nullptr && msg->msg_id == msgid &&
               (type != LDAP_RES_SEARCH_ENTRY || entry_dn(msg) == entry_dn_for(msgid));
    ldap_msgfree(msg);
    if (type <= 0 || !own) return "message " + std::to_string(i) + ": type " + std::to_string(type) + (own ? "" : ", not its own");
    types.push_back(type);
    if (type == LDAP_RES_SEARCH_RESULT) break;
  }
  if (types != std::vector<int>{LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_RESULT}) return "wrong sequence of messages";
  return "";
}

class HandOver : public ::testing::TestWithParam<OrderCase> {};

// Half the threads take their results whole, half one message at a time.
TEST_P(HandOver, EveryThreadGetsItsOwnResult) {
  ScriptedPeer peer(answers(GetParam().order));
  Session s(peer.host_port());
  std::vector<std::string> failures(kThreads);
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      int msgid = send_search(s.ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, present("uid"));
      ++sent;
      if (msgid <= 0) {
        failures[t] = "send failed";
        return;
      }
      std::string why = t % 2 == 0 ? wait_whole(s.ld, msgid) : wait_one_by_one(s.ld, msgid);
      if (!why.empty()) failures[t] = "msgid " + std::to_string(msgid) + ": " + why;
    });
  }
  auto start = std::chrono::steady_clock::now();
  for (auto &th : threads) th.join();
  for (const auto &f : failures) EXPECT_TRUE(f.empty()) << f;
  EXPECT_EQ(sent.load(), kThreads);
  // Far below the time-out: nobody waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kPatienceSeconds / 2));
  EXPECT_EQ(s.conn()->lconn_table->mt_waiters, nullptr) << "a sleeper is still linked";
  EXPECT_TRUE(peer.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, HandOver,
                         ::testing::Values(OrderCase{"reversed", Order::reversed},
                                           OrderCase{"interleaved", Order::interleaved},
                                           OrderCase{"one_by_one", Order::one_by_one},
                                           OrderCase{"split_answers", Order::split_answers}),
                         [](const auto &p) { return std::string(p.param.name); });

// The reader reads another thread's answer while its own is still to come:
// that thread is woken for it at once, not when the reader is done.
TEST(HandOverAlone, AnswerReadForASleeperWakesIt) {
  ScriptedPeer peer({step::read_pdu(), step::read_pdu(), step::wait(400ms), step::send(pdu::bind_response(2, 0)),
                     step::wait(2500ms), step::send(pdu::bind_response(1, 0)), step::never_answer()});
  Session s(peer.host_port());
  ASSERT_EQ(send_simple_bind(s.ld, "cn=a", "pw"), 1);
  ASSERT_EQ(send_simple_bind(s.ld, "cn=b", "pw"), 2);
  int first = -9, second = -9;
  std::chrono::steady_clock::duration second_took{};
  std::thread reader([&] {
    LDAPMessage *res = nullptr;
    struct timeval patience = tv(kPatienceSeconds);
    first = ldap_result(s.ld, 1, LDAP_MSG_ALL, &patience, &res);
    ldap_msgfree(res);
  });
  std::this_thread::sleep_for(100ms);  // the first waiter is reading by now
  std::thread sleeper([&] {
    auto start = std::chrono::steady_clock::now();
    LDAPMessage *res = nullptr;
    struct timeval patience = tv(kPatienceSeconds);
    second = ldap_result(s.ld, 2, LDAP_MSG_ALL, &patience, &res);
    second_took = std::chrono::steady_clock::now() - start;
    ldap_msgfree(res);
  });
  sleeper.join();
  reader.join();
  EXPECT_EQ(first, LDAP_RES_BIND);
  EXPECT_EQ(second, LDAP_RES_BIND);
  EXPECT_LT(second_took, 1500ms) << "woken only when the reader was done";
}

// The reader gives up (its own time-out) while another thread sleeps: the
// sleeper must take the socket over, or it would never see its answer.
TEST(HandOverAlone, ReaderThatTimesOutPassesTheSocketOn) {
  ScriptedPeer peer({step::read_pdu(), step::read_pdu(), step::wait(900ms), step::send(pdu::bind_response(2, 0)),
                     step::never_answer()});
  Session s(peer.host_port());
  ASSERT_EQ(send_simple_bind(s.ld, "cn=a", "pw"), 1);
  ASSERT_EQ(send_simple_bind(s.ld, "cn=b", "pw"), 2);
  int first = -9, second = -9;
  std::chrono::steady_clock::duration second_took{};
  std::thread reader([&] {
    LDAPMessage *res = nullptr;
    struct timeval brief = tv(0, 300000);
    first = ldap_result(s.ld, 1, LDAP_MSG_ALL, &brief, &res);
    ldap_msgfree(res);
  });
  std::this_thread::sleep_for(100ms);  // the first waiter is reading by now
  std::thread sleeper([&] {
    auto start = std::chrono::steady_clock::now();
    LDAPMessage *res = nullptr;
    struct timeval patience = tv(kPatienceSeconds);
    second = ldap_result(s.ld, 2, LDAP_MSG_ALL, &patience, &res);
    second_took = std::chrono::steady_clock::now() - start;
    ldap_msgfree(res);
  });
  reader.join();
  sleeper.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, LDAP_RES_BIND);
  EXPECT_LT(second_took, 5s);
}

// A connection that breaks wakes every sleeper with the failure at once.
TEST(HandOverAlone, BrokenConnectionWakesEverySleeper) {
  ScriptedPeer::Script script;
  for (int i = 0; i < kThreads; i++) script.push_back(step::read_pdu());
  script.push_back(step::wait(200ms));
  script.push_back(step::reset());
  ScriptedPeer peer(script);
  Session s(peer.host_port());
  std::vector<int> types(kThreads, -9);
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      int msgid = send_search(s.ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, present("uid"));
      LDAPMessage *res = nullptr;
      struct timeval patience = tv(kPatienceSeconds);
      types[t] = msgid > 0 ? ldap_result(s.ld, msgid, LDAP_MSG_ALL, &patience, &res) : -8;
      ldap_msgfree(res);
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(types, std::vector<int>(kThreads, -1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kPatienceSeconds / 2));
  EXPECT_EQ(s.conn()->lconn_table->mt_waiters, nullptr);
}

struct CancelArgs {
  LDAP *ld;
  int msgid;
};

void *wait_until_cancelled(void *arg) {
  auto *a = static_cast<CancelArgs *>(arg);
  LDAPMessage *res = nullptr;
  struct timeval patience = tv(kPatienceSeconds);
  ldap_result(a->ld, a->msgid, LDAP_MSG_ALL, &patience, &res);
  return nullptr;
}

// A thread cancelled while it sleeps in ldap_result leaves the list of
// sleepers and the session's count of calls: the reader still gets its
// answer, and the session can be closed.
TEST(HandOverAlone, CancelledSleeperLeavesNoTrace) {
  ScriptedPeer peer({step::read_pdu(), step::read_pdu(), step::wait(600ms), step::send(pdu::bind_response(1, 0)),
                     step::never_answer()});
  auto *s = new Session(peer.host_port());
  ASSERT_EQ(send_simple_bind(s->ld, "cn=a", "pw"), 1);
  ASSERT_EQ(send_simple_bind(s->ld, "cn=b", "pw"), 2);
  int first = -9;
  std::thread reader([&] {
    LDAPMessage *res = nullptr;
    struct timeval patience = tv(kPatienceSeconds);
    first = ldap_result(s->ld, 1, LDAP_MSG_ALL, &patience, &res);
    ldap_msgfree(res);
  });
  std::this_thread::sleep_for(100ms);
  CancelArgs args{s->ld, 2};
  dzpt_t sleeper = 0;
  ASSERT_EQ(dzpt_create(&sleeper, nullptr, wait_until_cancelled, &args), 0);
  std::this_thread::sleep_for(150ms);  // asleep behind the reader by now
  ASSERT_EQ(dzpt_cancel(sleeper), 0);
  void *value = nullptr;
  ASSERT_EQ(dzpt_join(sleeper, &value), 0);
  EXPECT_EQ(value, DZPT_CANCELED);
  reader.join();
  EXPECT_EQ(first, LDAP_RES_BIND);
  EXPECT_EQ(s->conn()->lconn_table->mt_waiters, nullptr);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    delete s;  // ldap_unbind: waits for calls still counted
    closed = true;
  });
  for (int i = 0; i < 500 && !closed; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closed) << "ldap_unbind waits for the cancelled call";
  if (closed) {
    closer.join();
  } else {
    peer.stop();
    closer.detach();  // cannot be undone; the failure is reported above
  }
}

void *search_until_cancelled(void *arg) {
  auto *ld = static_cast<LDAP *>(arg);
  LDAPMessage *res = nullptr;
  ldap_search_s(ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(uid=b)", nullptr, 0, &res);
  ldap_msgfree(res);
  return nullptr;
}

void *bind_until_cancelled(void *arg) {
  ldap_simple_bind_s(static_cast<LDAP *>(arg), "cn=b", "pw");
  return nullptr;
}

// A thread cancelled inside a synchronous call that had counted itself on
// the session is counted out again as it unwinds, so ldap_unbind returns.
TEST(HandOverAlone, CancelledSynchronousCallsLeaveTheSessionClosable) {
  for (auto *routine : {search_until_cancelled, bind_until_cancelled}) {
    ScriptedPeer peer({step::read_pdu(), step::read_pdu(), step::never_answer()});
    auto *s = new Session(peer.host_port());
    std::thread reader([&] {  // holds the socket while the other one sleeps
      LDAPMessage *res = nullptr;
      struct timeval patience = tv(1);
      ldap_search_st(s->ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(uid=a)", nullptr, 0, &patience, &res);
      ldap_msgfree(res);
    });
    std::this_thread::sleep_for(100ms);
    dzpt_t sleeper = 0;
    ASSERT_EQ(dzpt_create(&sleeper, nullptr, routine, s->ld), 0);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(dzpt_cancel(sleeper), 0);
    void *value = nullptr;
    ASSERT_EQ(dzpt_join(sleeper, &value), 0);
    EXPECT_EQ(value, DZPT_CANCELED);
    reader.join();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      delete s;
      closed = true;
    });
    for (int i = 0; i < 500 && !closed; i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed) << "ldap_unbind waits for a cancelled call still counted";
    if (closed) {
      closer.join();
    } else {
      peer.stop();
      closer.detach();
      return;
    }
  }
}

}  // namespace
