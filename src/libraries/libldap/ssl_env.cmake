# SSL environment: loading the toolkit, client initialisation, protocol and
# cipher lists.
target_sources(dz_ldap PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ldap_ssl_cipher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_ssl_env.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_ssl_load.cpp)
