/*
 * Puts load on the process-wide plug-in and configuration lists: eight threads register and look
 * up entries with no lock of their own, and the main thread judges the tallies after joining them.
 */
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "didizuvo/ldap_codes.h"
#include "plugin_fixture.h"

using namespace dztest;

// Threads that register and look up plug-ins at once, the first of them
// also reading the configuration file, all see consistent lists.
TEST_F(PluginConfig, ConcurrentRegistrationAndLookup) {
  use_conf("sasl DZTEST " + kPluginFile + " ldap_plugin_init\n");
  constexpr int kThreads = 8, kRounds = 20;
  // One slot per thread, so the increments need no lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      // Eight threads share three names: 0, 3 and 6 all work on MECH0 and so compete for one
      // entry.
      std::string name = "MECH" + std::to_string(t % 3);
      LDAPPluginInfo pi{"sasl", name.c_str(), kPluginFile.c_str(), nullptr, nullptr};
      for (int i = 0; i < kRounds; ++i) {
        if (ldap_register_plugin_int(&pi, i % 2) != LDAP_SUCCESS) ++failures[t];
        LDAPPluginRef ref{};
        if (ldap_find_plugin("sasl", name.c_str(), &ref) != 0 || ref.pr_private == nullptr) ++failures[t];
        if (ldap_find_conf_entry("sasl", "DZTEST", nullptr) == nullptr) ++failures[t];
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // Opened only now, because its constructor resets counters that the init functions write.
  TestPlugin plugin;
  LDAPPluginRef ref{};
  ASSERT_EQ(ldap_find_plugin("sasl", "MECH0", &ref), 0);
  EXPECT_EQ(ref.pr_private, plugin.symbol("dz_test_functions"));
}
