# The Debian package: `cpack -G DEB` in a build directory packs what
# `cmake --install` installs (library, headers, pkg-config file, module,
# tools, manual pages) under /usr. The run-time dependencies come from
# dpkg-shlibdeps, so they name the Debian packages of the libraries the
# binaries really link.
set(DZ_PACKAGE_CONTACT "Kvo LDAP plug-in developers <kvo-ldap@localhost>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME didizuvo-ldap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Didizuvo")
set(CPACK_PACKAGE_CONTACT "${DZ_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Kvo LDAP authentication plug-in and LDAP v3 client library")
set(CPACK_PACKAGE_DESCRIPTION
  "The client-side authentication plug-in for the Kvo database (DIDIZUVOauthclient64.so),
its host harness kvo-auth, the search tool dz-search, and the LDAP v3 client
library libdidizuvoldap with its headers and pkg-config file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file and the ldconfig trigger for libdidizuvoldap.so.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
