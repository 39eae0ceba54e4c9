# Installing and packaging the plug-in. Only qrm710.so is installed (component
# "plugin"): the stand-in host and the tests are this machine's tools, the
# gateway brings its own host. `cpack` in a build directory makes a Debian
# package of the plug-in for that build's architecture (mipsel for the cross
# build, the build machine's otherwise).
include(GNUInstallDirs)

set(QRM710_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/kvx/plugins"
    CACHE STRING "Where the host loads plug-ins from: relative to the install prefix, or absolute")

install(TARGETS qrm710 LIBRARY DESTINATION "${QRM710_PLUGIN_DIR}" COMPONENT plugin)

# Debian's name for the target architecture. dpkg --print-architecture (CPack's
# default) names the build machine's, wrong for a cross build.
set(qrm710_deb_arch_default "")
if(CMAKE_CROSSCOMPILING)
  set(qrm710_deb_arches
      "mipsel-linux-gnu=mipsel" "mips-linux-gnu=mips" "arm-linux-gnueabihf=armhf" "arm-linux-gnueabi=armel"
      "aarch64-linux-gnu=arm64" "x86_64-linux-gnu=amd64" "i386-linux-gnu=i386")
  foreach(pair IN LISTS qrm710_deb_arches)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 triplet)
    list(GET pair 1 deb_arch)
    if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL triplet)
      set(qrm710_deb_arch_default "${deb_arch}")
    endif()
  endforeach()
  if(NOT qrm710_deb_arch_default)
    message(WARNING "No Debian architecture known for ${CMAKE_LIBRARY_ARCHITECTURE}; set QRM710_DEB_ARCH")
  endif()
endif()
set(QRM710_DEB_ARCH "${qrm710_deb_arch_default}"
    CACHE STRING "Debian architecture of the package (empty: the build machine's)")

# What the plug-in needs at run time (readelf -d: libc, libgcc_s, libstdc++,
# libjsoncpp), with the lowest versions that provide the symbol versions it
# uses, as dpkg-shlibdeps works them out on the native build. Written out
# because dpkg-shlibdeps cannot read a cross build's libraries.
set(QRM710_DEB_DEPENDS "libc6 (>= 2.32), libgcc-s1 (>= 3.0), libjsoncpp25 (>= 1.9.5), libstdc++6 (>= 5.2)"
    CACHE STRING "Depends of the plug-in's Debian package")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "qrm710")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "qrm710 maintainers")
set(CPACK_PACKAGE_CONTACT "qrm710 maintainers <maintainers@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Three-phase power meter driver plug-in for the gateway's data-acquisition host")
set(CPACK_PACKAGE_DESCRIPTION
    "qrm710.so polls the meter over the host's Modbus master, publishes its readings as a record and a JSON snapshot, and writes meter registers for clients.")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES TRUE)

# One package holding the plug-in component alone.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${QRM710_DEB_DEPENDS}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
if(QRM710_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${QRM710_DEB_ARCH}")
endif()

include(CPack)
