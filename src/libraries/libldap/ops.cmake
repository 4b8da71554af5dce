# Bind, search and the search-filter encoder.
target_sources(dz_ldap PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ldap_bind.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_sasl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_sasl_plugin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_opreq.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_extended.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ldap_starttls.cpp)
