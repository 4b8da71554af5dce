// ldap_unbind while another thread is inside an operation on the session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "didizuvo/ldap.h"
#include "libldap/ldap_init.h"

namespace {

TEST(Unbind, WaitsForTheRunningOperationAndRefusesNewOnes) {
  LDAP *ld = ldap_init("localhost", 389);
  ASSERT_NE(ld, nullptr);
  ASSERT_EQ(ldap_start_operation(ld), LDAP_SUCCESS);

  std::atomic<bool> returned{false};
  std::atomic<int> unbind_rc{-1};
  std::thread unbinder([&] {
    unbind_rc = ldap_unbind(ld);
    returned = true;
  });

  // Once the unbind has started, new operations are refused.
  bool refused = false;
  for (int i = 0; i < 5000 && !refused; i++) {
    if (ldap_start_operation(ld) == LDAP_SUCCESS) {
      ldap_end_operation(ld);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      refused = true;
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_FALSE(returned) << "the unbind must wait for the running operation";
  ldap_end_operation(ld);
  unbinder.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(unbind_rc, LDAP_SUCCESS);
}

}  // namespace
