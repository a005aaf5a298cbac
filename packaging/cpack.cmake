# `cmake --build build --target package` (or `cpack` in build/) makes a .deb for Debian's
# package manager and a portable .tar.gz that carries its own libraries.
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_NAME talvo)
set(CPACK_PACKAGE_VENDOR "YORB")
set(CPACK_PACKAGE_CONTACT "YORB <support@yorb.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Home-care office planner for helper visits (Japanese)")
set(CPACK_PACKAGE_DESCRIPTION
  "Talvo plans a home-care office's helper visits: masters, weekly plans, the month schedule, calendars and the dispatch ledger, CSV import and backup, and sync with the office's web version. Every text on screen is Japanese.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries come from dpkg-shlibdeps; Qt's X11 platform plugin and the Python standard
# library arrive with the libraries that need them (libqt6gui6, libpython3.11).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, xdg-utils")

# The generators differ in what they install: the portable archive adds the bundle component
# on top of the default ones; the .deb takes only the default ones.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_generators.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "
if(CPACK_GENERATOR STREQUAL \"TGZ\")
  set(CPACK_INSTALL_CMAKE_PROJECTS \"${CMAKE_BINARY_DIR};Talvo;ALL;/;${CMAKE_BINARY_DIR};Talvo;portable;/\")
  set(CPACK_PACKAGE_FILE_NAME \"talvo-${PROJECT_VERSION}-linux-\${CPACK_SYSTEM_PROCESSOR}-portable\")
endif()
")
set(CPACK_SYSTEM_PROCESSOR ${CMAKE_SYSTEM_PROCESSOR})
include(CPack)
