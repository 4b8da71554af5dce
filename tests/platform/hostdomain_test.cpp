#include "platform/hostdomain.h"

#include <gtest/gtest.h>

using namespace dz::platform;

TEST(HostDomain, WhatFollowsTheFirstDot) {
  struct Case {
    const char *host;
    std::optional<std::string> want;
  } cases[] = {
      {"db1.corp.example.test", "corp.example.test"},
      {"db1.example.test.", "example.test"},
      {"db1", std::nullopt},
      {"db1.", std::nullopt},
      {"", std::nullopt},
      {".example.test", "example.test"},
  };
  for (const Case &c : cases) EXPECT_EQ(domain_of_host_name(c.host), c.want) << c.host;
}

TEST(HostDomain, LocalHostGivesADomainOrNone) {
  // The machine's own naming decides whether there is one; either way the
  // answer is a domain name and not a fragment of one.
  std::optional<std::string> d = host_dns_domain();
  if (d) {
    EXPECT_FALSE(d->empty());
    EXPECT_NE(d->front(), '.');
    EXPECT_NE(d->back(), '.');
  }
}
