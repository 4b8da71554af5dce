# Environment helpers, client configuration, plug-ins and library loading.
target_sources(dz_ldap PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ldap_env.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_pblock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_plugin.cpp)
