# Fails when a module includes the header of a module it may not use.
# cmake -DROOT=<source tree> -P check_layers.cmake
#
# Each module may include the public headers (didizuvo/), its own and those
# of the modules listed for it; local headers without a directory are its
# own. The plug-in and the tools sit on the public interface and the
# platform layer; the few internal headers they still use are named one by
# one, so that no new one creeps in.
cmake_minimum_required(VERSION 3.20)
if(NOT ROOT)
  message(FATAL_ERROR "check_layers.cmake: ROOT not set")
endif()

set(_modules platform pthread libdebug libwexstr liblber libiconv libldap plugin tools)
set(_dir_platform src/libraries/platform)
set(_dir_pthread src/libraries/pthread)
set(_dir_libdebug src/libraries/libdebug)
set(_dir_libwexstr src/libraries/libwexstr)
set(_dir_liblber src/libraries/liblber)
set(_dir_libldap src/libraries/libldap)
set(_dir_libiconv src/libraries/libiconv)
set(_dir_plugin src/plugin)
set(_dir_tools src/tools)

set(_uses_platform platform)
set(_uses_pthread pthread)
set(_uses_libdebug libdebug platform pthread)
set(_uses_libwexstr libwexstr)
set(_uses_liblber liblber libdebug platform)
set(_uses_libldap libldap liblber libiconv libdebug platform pthread)
set(_uses_libiconv libiconv libdebug platform)
set(_uses_plugin plugin platform)
set(_uses_tools plugin platform)

set(_headers_plugin libldap/ldap_filter.h libldap/ldap_dn.h liblber/ber_password_attrs.h)
set(_headers_tools)

set(_faults 0)
set(_files 0)
foreach(_m IN LISTS _modules)
  file(GLOB_RECURSE _sources ${ROOT}/${_dir_${_m}}/*.h ${ROOT}/${_dir_${_m}}/*.cpp ${ROOT}/${_dir_${_m}}/*.c)
  foreach(_f IN LISTS _sources)
    math(EXPR _files "${_files} + 1")
    file(STRINGS ${_f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/[^\"]+\"")
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" _header "${_line}")
      string(REGEX REPLACE "/.*$" "" _top "${_header}")
      if(_top STREQUAL "didizuvo" OR _top IN_LIST _uses_${_m} OR _header IN_LIST _headers_${_m})
        continue()
      endif()
      file(RELATIVE_PATH _rel ${ROOT} ${_f})
      message(SEND_ERROR "${_rel} includes ${_header}: ${_m} may use only didizuvo ${_uses_${_m}}")
      math(EXPR _faults "${_faults} + 1")
    endforeach()
  endforeach()
endforeach()
if(_faults GREATER 0)
  message(FATAL_ERROR "layering: ${_faults} include(s) against the module graph")
endif()
message(STATUS "layering: ${_files} files follow the module graph")
