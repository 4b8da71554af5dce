# The DN and URL sources as an object library of their own: their tests
# link only these and the modules below them, not the rest of libldap.
if(NOT TARGET dz_dnurl_objs)
  get_property(_dz_dnurl_sources GLOBAL PROPERTY DZ_DNURL_SOURCES)
  add_library(dz_dnurl_objs OBJECT ${_dz_dnurl_sources})
  target_include_directories(dz_dnurl_objs PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src/libraries)
  target_link_libraries(dz_dnurl_objs PUBLIC dz_warnings Threads::Threads resolv)
endif()
set(DZ_DNURL_TEST_MODULES dz_dnurl_objs dz_debug dz_pthread dz_platform)
