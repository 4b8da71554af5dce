# Protocol engine: connections, sending requests, reading results.
target_sources(dz_ldap PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ldap_clientosutils.cpp)
