# Distinguished names and LDAP URLs.
set(_dz_dnurl_sources
  ${CMAKE_CURRENT_LIST_DIR}/ldap_dn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_dn_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_dn_escape.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_dnurl_mem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_url_hostlist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_url_locate.cpp)
target_sources(dz_ldap PRIVATE ${_dz_dnurl_sources})
# The DN and URL tests and fuzzers build these files on their own, so that
# they need nothing else of the module.
set_property(GLOBAL PROPERTY DZ_DNURL_SOURCES ${_dz_dnurl_sources})
