# Installing wren as a service, and its Debian package (scripts/package):
#   bin/                      wren, configer, wren-token, wren-backup
#   etc/wren/app.yaml         a commented sample configuration (/etc with the /usr prefix)
#   share/wren/migrations/    the shipped index set (the unit's MONGO_MIGRATIONS)
#   share/wren/admin/         the editor's console (admin.dir of the sample configuration)
#   lib/systemd/system/       wren.service
# The package's maintainer scripts make the user wren and its working directory.
include(GNUInstallDirs)

# Version of the package; a project version, once there is one, wins.
if(PROJECT_VERSION)
  set(WREN_VERSION ${PROJECT_VERSION})
else()
  set(WREN_VERSION 0.1.0)
endif()
# Who answers for the package; a distributor sets its own (-DWREN_MAINTAINER=...).
set(WREN_MAINTAINER "wren maintainers <maintainers@wren.example>" CACHE STRING
  "the package's Maintainer field: a name and an address")
# The paths the Debian package installs to (its maintainer scripts and conffiles name them);
# the unit and the sample are made again for the prefix of each install (install.cmake.in).
set(WREN_STATE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/wren)
set(WREN_LOG_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/wren)
set(WREN_FULL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(WREN_FULL_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/wren)
set(WREN_FULL_MIGRATIONS_DIR ${CMAKE_INSTALL_FULL_DATADIR}/wren/migrations)
set(WREN_FULL_ADMIN_DIR ${CMAKE_INSTALL_FULL_DATADIR}/wren/admin)

set(WREN_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${script}.in ${WREN_PACKAGING_OUT}/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/conffiles.in ${WREN_PACKAGING_OUT}/conffiles @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/install.cmake.in ${WREN_PACKAGING_OUT}/install.cmake @ONLY)

install(TARGETS wren configer wren-token wren-backup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/migrations/ DESTINATION ${CMAKE_INSTALL_DATADIR}/wren/migrations
  FILES_MATCHING PATTERN "*.json")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/admin/ DESTINATION ${CMAKE_INSTALL_DATADIR}/wren/admin)
install(SCRIPT ${WREN_PACKAGING_OUT}/install.cmake)
# What Debian asks of every package's documentation folder: the copyright and a changelog
# (compressed without a name or time in the gzip header, so the bytes are reproducible).
string(TIMESTAMP WREN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)  # SOURCE_DATE_EPOCH when set
string(TIMESTAMP WREN_COPYRIGHT_YEAR "%Y" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${WREN_PACKAGING_OUT}/doc/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${WREN_PACKAGING_OUT}/changelog @ONLY)
find_program(WREN_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${WREN_PACKAGING_OUT}/doc/changelog.gz
  COMMAND ${WREN_GZIP} -9nc ${WREN_PACKAGING_OUT}/changelog > ${WREN_PACKAGING_OUT}/doc/changelog.gz
  DEPENDS ${WREN_PACKAGING_OUT}/changelog)
add_custom_target(wren_package_docs ALL DEPENDS ${WREN_PACKAGING_OUT}/doc/changelog.gz)
install(FILES ${WREN_PACKAGING_OUT}/doc/copyright ${WREN_PACKAGING_OUT}/doc/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# `cmake --install` and cpack need these targets only, not the tests and benchmarks of "all".
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wren)
set(CPACK_PACKAGE_VERSION ${WREN_VERSION})
set(CPACK_PACKAGE_CONTACT "${WREN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back-end service of a content web site (JSON over HTTP, MongoDB)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "wren keeps categories, articles, home-page banners and project reports in
MongoDB and serves them as JSON over HTTP; editors change them behind JSON Web
Token verification. It stores uploads, signs upload policies for an object
store, applies index migrations at start and takes its data-store settings
from a configuration service over NATS. The package holds the service, its
systemd unit, a sample configuration, the index migrations, the editor's
console and the tools wren-token, wren-backup and configer.")
# The binaries stripped as they are packed; their debug symbols (scripts/package builds with
# -g) go into a file beside the package, wren_<version>_<arch>.debug.tar.xz, whose
# usr/lib/debug/.build-id/ tree gdb finds once unpacked into /.
set(WREN_DEBUG_ARCHIVE ${CMAKE_BINARY_DIR}/wren_${WREN_VERSION}_${CMAKE_SYSTEM_PROCESSOR}.debug.tar.xz)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(WREN_DEBUG_ARCHIVE ${CMAKE_BINARY_DIR}/wren_${WREN_VERSION}_amd64.debug.tar.xz)
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/split_debug.cmake.in ${WREN_PACKAGING_OUT}/split_debug.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${WREN_PACKAGING_OUT}/split_debug.cmake)
# scripts/package configures the /usr prefix; the unit and the sample name the same paths.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# The shared libraries' packages, found by dpkg-shlibdeps; adduser for the postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${WREN_PACKAGING_OUT}/postinst ${WREN_PACKAGING_OUT}/prerm ${WREN_PACKAGING_OUT}/postrm
  ${WREN_PACKAGING_OUT}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
