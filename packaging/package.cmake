# Installing wren as a service, and its Debian package (scripts/package):
#   bin/                      wren, configer, wren-token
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
set(WREN_STATE_DIR /var/lib/wren CACHE PATH "working directory of the installed service (uploads)")
set(WREN_FULL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(WREN_FULL_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/wren)
set(WREN_FULL_MIGRATIONS_DIR ${CMAKE_INSTALL_FULL_DATADIR}/wren/migrations)
set(WREN_FULL_ADMIN_DIR ${CMAKE_INSTALL_FULL_DATADIR}/wren/admin)
# GNUInstallDirs gives /etc for the /usr prefix only in the full form; elsewhere etc/ below it.
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "/etc")
  set(WREN_CONFIG_DEST /etc/wren)
else()
  set(WREN_CONFIG_DEST ${CMAKE_INSTALL_SYSCONFDIR}/wren)
endif()

set(WREN_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/wren.service.in ${WREN_PACKAGING_OUT}/wren.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/app.yaml.in ${WREN_PACKAGING_OUT}/app.yaml @ONLY)
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${script}.in ${WREN_PACKAGING_OUT}/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/conffiles.in ${WREN_PACKAGING_OUT}/conffiles @ONLY)

install(TARGETS wren configer wren-token RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${WREN_PACKAGING_OUT}/app.yaml DESTINATION ${WREN_CONFIG_DEST})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/migrations/ DESTINATION ${CMAKE_INSTALL_DATADIR}/wren/migrations
  FILES_MATCHING PATTERN "*.json")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/admin/ DESTINATION ${CMAKE_INSTALL_DATADIR}/wren/admin)
install(FILES ${WREN_PACKAGING_OUT}/wren.service DESTINATION lib/systemd/system)
# `cmake --install` and cpack need these targets only, not the tests and benchmarks of "all".
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wren)
set(CPACK_PACKAGE_VERSION ${WREN_VERSION})
set(CPACK_PACKAGE_CONTACT "wren maintainers <wren@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back-end service of a content web site (JSON over HTTP, MongoDB)")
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
