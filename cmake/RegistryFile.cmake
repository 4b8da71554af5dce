# The registry file of an installed tree: where the LDAP library finds the
# SSL toolkit (LibPath) and its home (LDAPHome, so that the default key
# database is <prefix>/etc/ldapkey.kdb; /etc/ldapkey.kdb for prefix /usr). Written at install time, so that
# `cmake --install --prefix DIR` gets DIR's paths; a file that is already
# there is the administrator's and is left alone.
#
# Prefix /usr (the Debian package): /etc/didizuvo/registry.reg, the file
# the library reads by default. Any other prefix: DIR/etc/didizuvo/registry.reg,
# named with DIDIZUVO_REGISTRY (docs/install.md).
set(DZ_REGISTRY_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
string(CONFIGURE [[
  set(_dz_prefix "${CMAKE_INSTALL_PREFIX}")
  if(_dz_prefix STREQUAL "/usr")
    set(_dz_regdir "/etc/didizuvo")
    set(_dz_home "/")
  else()
    set(_dz_regdir "${_dz_prefix}/etc/didizuvo")
    set(_dz_home "${_dz_prefix}")
  endif()
  set(_dz_libdir "@DZ_REGISTRY_LIBDIR@")
  if(NOT IS_ABSOLUTE "${_dz_libdir}")
    set(_dz_libdir "${_dz_prefix}/${_dz_libdir}")
  endif()
  set(_dz_file "$ENV{DESTDIR}${_dz_regdir}/registry.reg")
  if(EXISTS "${_dz_file}")
    message(STATUS "Kept: ${_dz_file}")
  else()
    message(STATUS "Installing: ${_dz_file}")
    file(WRITE "${_dz_file}"
      "Windows Registry Editor Version 5.00\n\n"
      "; Written by the installation of didizuvo-ldap.\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\WEXLDAP\\6.4]\n"
      "\"LDAPHome\"=\"${_dz_home}\"\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velk\\ZEK8\\CurrentVersion]\n"
      "\"LibPath\"=\"${_dz_libdir}\"\n")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_dz_file}")
  endif()
]] _dz_registry_code @ONLY)
install(CODE "${_dz_registry_code}")
