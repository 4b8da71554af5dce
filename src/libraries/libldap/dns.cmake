# Server location through DNS and the server cache file.
set(_dz_dns_sources
  ${CMAKE_CURRENT_LIST_DIR}/ldap_dns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_dns_query.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_dns_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_dns_order.cpp)
target_sources(dz_ldap PRIVATE ${_dz_dns_sources})
# A URL without a host locates its servers: the DN and URL code that the
# tests and fuzzers build on their own needs these files too.
set_property(GLOBAL APPEND PROPERTY DZ_DNURL_SOURCES ${_dz_dns_sources})
set_property(GLOBAL PROPERTY DZ_DNS_SOURCES ${_dz_dns_sources})
# DNS server location builds and parses its messages with the resolver library.
target_link_libraries(dz_ldap PUBLIC resolv)
