#include "mixed_checks.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_users.h"

namespace plugin_e2e {

namespace {

namespace users = dz::test::users;

struct Attempt {
  const users::User *user;
  bool good;
  uint32_t flags;
};

// One check; true when its answer, message and token are the right ones.
bool check_once(const kvo_auth_functions &table, const Attempt &a) {
  std::string password = a.good ? a.user->password : std::string("not-") + a.user->password;
  void *token = nullptr;
  char *message = nullptr;
  int32_t length = 0;
  int32_t rc = table.check_password(a.user->uid, static_cast<int32_t>(std::strlen(a.user->uid)), 0, nullptr, 0,
                                    password.data(), static_cast<int32_t>(password.size()), nullptr, 0,
                                    nullptr, 0, a.flags, &token, &message, &length);
  bool right = rc == (a.good ? 0 : -10) && message == nullptr;
  if (right && a.good && a.flags == 4) {
    TokenView v = view_token(token);
    right = v.has_session && v.user_dn == a.user->dn && v.authid == a.user->authid;
  } else if (token != nullptr) {
    right = false;
  }
  if (!right)
    ADD_FAILURE() << a.user->uid << (a.good ? " good" : " bad") << " flags " << a.flags << ": rc " << rc
                  << " " << (message != nullptr ? message : "");
  table.free_error_message(message);
  table.free_token(token, nullptr, nullptr);
  return right;
}

}  // namespace

CheckTally run_mixed_checks(PluginHost &host, int threads, int calls_per_thread) {
  const users::User *people[] = {&users::alice, &users::bob, &users::carol, &users::dana};
  const kvo_auth_functions &table = host.table();
  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls_per_thread; ++i) {
        Attempt a{people[(t + i) % 4], (i + t) % 3 != 0, (i % 2 == 0) ? 4u : 0u};
        if (!check_once(table, a)) wrong.fetch_add(1);
        done.fetch_add(1);
      }
    });
  }
  for (std::thread &th : pool) th.join();
  return {done.load(), wrong.load()};
}

}  // namespace plugin_e2e
