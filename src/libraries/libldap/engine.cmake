# Protocol engine: connections, sending requests, reading results.
target_sources(dz_ldap PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ldap_clientosutils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_connect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_conn_walk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_hostlist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_result.cpp)
