# Debian packages, built with `cpack -G DEB` in a build directory (scripts/package makes one
# configured for /usr, so that the library lands in the multiarch directory):
#   libvemo1     the shared library                      (install component "runtime")
#   libvemo-dev  header, pkg-config file, CMake package  (component "development")
#   vemoctl      whatever the tools install: vemoctl, vemod, their manual pages, bash
#                completion and systemd unit, the Ansible collection (component "tools", and
#                any other component a tool names)
# The dependencies on shared libraries (libc6, libstdc++6, libyyjson0, vemod's libmicrohttpd12 and
# so on) are found by dpkg-shlibdeps from the files themselves; libvemo-dev depends on libvemo1
# of the same version.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vemo)
set(CPACK_PACKAGE_VENDOR vemo)
set(CPACK_PACKAGE_CONTACT "vemo maintainers <vemo@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's synopsis is the first line of its own description below (CPack would put a
# set summary before it).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_prebuild.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_COMPONENT_RUNTIME_GROUP libvemo1)
set(CPACK_COMPONENT_DEVELOPMENT_GROUP libvemo-dev)

set(CPACK_DEBIAN_LIBVEMO1_PACKAGE_NAME libvemo1)
set(CPACK_DEBIAN_LIBVEMO1_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBVEMO1_DESCRIPTION
   "service control manager library for Linux
libvemo manages long-running background programs (services) in the manner of a
Windows-style service control manager, through a plain C interface: installation, named
parameters, start, stop, pause and continue, status, JSON reports and a supervisor that
relaunches a program and rotates its logs.")
# A shlibs file in libvemo1 (the only package with a shared library), so that packages built
# against libvemo.so.1 depend on this version or later.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIBVEMO-DEV_PACKAGE_NAME libvemo-dev)
set(CPACK_DEBIAN_LIBVEMO-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBVEMO-DEV_PACKAGE_DEPENDS "libvemo1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_LIBVEMO-DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_LIBVEMO-DEV_DESCRIPTION
   "service control manager library for Linux - development files
The header vemo/vemo.h, the pkg-config file vemo.pc and the CMake package
(find_package(vemo)) for building programs against libvemo.")

set(CPACK_DEBIAN_VEMOCTL_PACKAGE_NAME vemoctl)
set(CPACK_DEBIAN_VEMOCTL_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_VEMOCTL_DESCRIPTION
   "command-line tools of the vemo service control manager
vemoctl drives the vemo service store from a shell, one verb per operation; with vemod,
the service manager program, their manual pages, bash completion and systemd unit, and
the Ansible collection vemo.vemo (module vemo_service) in /usr/share/ansible/collections.")

# The tools' components are known only once every directory has been read, so the grouping is
# made at the end of the top directory, whatever comes after this file.
macro(vemo_configure_packaging)
  get_cmake_property(vemo_components COMPONENTS)
  foreach(vemo_component IN LISTS vemo_components)
    string(TOUPPER "${vemo_component}" vemo_component_upper)
    if(NOT vemo_component STREQUAL "runtime" AND NOT vemo_component STREQUAL "development")
      set(CPACK_COMPONENT_${vemo_component_upper}_GROUP vemoctl)
    endif()
  endforeach()
  set(CPACK_COMPONENTS_ALL ${vemo_components})
  # vemoctl and vemod link the library in, so the vemoctl package needs no libvemo1.
  include(CPack)
endmacro()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vemo_configure_packaging)
