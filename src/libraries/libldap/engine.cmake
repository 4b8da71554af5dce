# Protocol engine: connections, sending requests, reading results.
target_sources(dz_ldap PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ldap_clientosutils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_connect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_conn_walk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_hostlist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_result.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_result_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_result_wait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_referrals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_ssl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_ssl_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_ssl_sockio.cpp)
# ldap_referrals.cpp chases referrals; the plug-in's end-to-end tests key on it.
set_property(GLOBAL PROPERTY DZ_LIBRARY_CHASES_REFERRALS 1)
