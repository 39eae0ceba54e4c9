# SPDX-License-Identifier: Apache-2.0
# The gateway: little-endian MIPS32r2, o32 ABI, Debian's mipsel-linux-gnu
# cross toolchain (g++-mipsel-linux-gnu). The C and C++ runtimes come with the
# toolchain (/usr/mipsel-linux-gnu); JsonCpp, libmodbus, libpcap and
# GoogleTest for the target live in a sysroot that scripts/mipsel-sysroot.sh
# fills from Debian's mipsel packages (the plug-in alone needs JsonCpp only).
# Test programs run under qemu-user, so ctest works as natively.
#
# QRM710_MIPSEL_SYSROOT (cache or environment) moves the sysroot; by default
# it is build/mipsel-sysroot of this source tree, created here when missing
# (or lacking a library the build now needs).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(qrm710_triplet mipsel-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE ${qrm710_triplet})
set(CMAKE_C_COMPILER ${qrm710_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${qrm710_triplet}-g++)
# Debian's default for mipsel today, pinned so that the plug-in keeps matching
# the gateway's processor whatever a later toolchain defaults to.
set(CMAKE_C_FLAGS_INIT "-march=mips32r2")
set(CMAKE_CXX_FLAGS_INIT "-march=mips32r2")

find_program(CMAKE_NM NAMES ${qrm710_triplet}-nm REQUIRED)
find_program(CMAKE_READELF NAMES ${qrm710_triplet}-readelf REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${qrm710_triplet}-objdump REQUIRED)
find_program(CMAKE_STRIP NAMES ${qrm710_triplet}-strip REQUIRED)

# try_compile projects read this file again; they get the sysroot through the
# environment.
if(NOT QRM710_MIPSEL_SYSROOT)
  if(DEFINED ENV{QRM710_MIPSEL_SYSROOT} AND NOT "$ENV{QRM710_MIPSEL_SYSROOT}" STREQUAL "")
    set(QRM710_MIPSEL_SYSROOT "$ENV{QRM710_MIPSEL_SYSROOT}")
  else()
    get_filename_component(QRM710_MIPSEL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/mipsel-sysroot" ABSOLUTE)
  endif()
endif()
set(QRM710_MIPSEL_SYSROOT "${QRM710_MIPSEL_SYSROOT}" CACHE PATH "Sysroot with JsonCpp, libmodbus, libpcap and GoogleTest for mipsel")
set(ENV{QRM710_MIPSEL_SYSROOT} "${QRM710_MIPSEL_SYSROOT}")
set(qrm710_sysroot_libdir "${QRM710_MIPSEL_SYSROOT}/usr/lib/${qrm710_triplet}")

# What the build asks of the sysroot follows what it builds (the options of
# the top CMakeLists, read here before it declares them, with its defaults):
# the plug-in alone needs JsonCpp (and the Boost headers); the link, built for
# the tools, tests, fuzzers and benchmarks, libmodbus and libpcap; the tests
# GoogleTest. A sysroot lacking something needed is filled by
# scripts/mipsel-sysroot.sh; one that holds it is used as it is, so a
# plug-in-only build runs on a sysroot of JsonCpp alone. try_compile projects
# (no options, the sysroot settled already) check nothing.
get_property(qrm710_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT qrm710_in_try_compile)
  foreach(option TOOLS TESTS)
    if(NOT DEFINED QRM710_BUILD_${option} OR QRM710_BUILD_${option})
      set(qrm710_needs_${option} TRUE)
    else()
      set(qrm710_needs_${option} FALSE)
    endif()
  endforeach()
  set(qrm710_sysroot_needs "${qrm710_sysroot_libdir}/pkgconfig/jsoncpp.pc")
  if(qrm710_needs_TOOLS OR qrm710_needs_TESTS OR QRM710_BUILD_FUZZERS OR QRM710_BUILD_BENCHMARKS)
    list(APPEND qrm710_sysroot_needs "${qrm710_sysroot_libdir}/pkgconfig/libmodbus.pc"
         "${qrm710_sysroot_libdir}/pkgconfig/libpcap.pc")
  endif()
  if(qrm710_needs_TESTS)
    list(APPEND qrm710_sysroot_needs "${qrm710_sysroot_libdir}/cmake/GTest/GTestConfig.cmake")
  endif()
  set(qrm710_sysroot_missing "")
  foreach(file IN LISTS qrm710_sysroot_needs)
    if(NOT EXISTS "${file}")
      list(APPEND qrm710_sysroot_missing "${file}")
    endif()
  endforeach()
  if(qrm710_sysroot_missing)
    execute_process(
      COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/mipsel-sysroot.sh" "${QRM710_MIPSEL_SYSROOT}"
      RESULT_VARIABLE qrm710_sysroot_rc)
    if(NOT qrm710_sysroot_rc EQUAL 0)
      message(FATAL_ERROR "scripts/mipsel-sysroot.sh failed; ${QRM710_MIPSEL_SYSROOT} lacks ${qrm710_sysroot_missing}")
    endif()
  endif()
endif()

# Libraries, headers and CMake packages only from the target's trees; programs
# (pkg-config, qemu) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${QRM710_MIPSEL_SYSROOT}" "/usr/${qrm710_triplet}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the target only: its .pc files, paths moved into the
# sysroot.
set(ENV{PKG_CONFIG_LIBDIR} "${qrm710_sysroot_libdir}/pkgconfig:${QRM710_MIPSEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QRM710_MIPSEL_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

# The sysroot's libraries need others of the sysroot (libpcap: D-Bus and
# systemd's library): the linker looks for those there too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${qrm710_sysroot_libdir}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${qrm710_sysroot_libdir}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${qrm710_sysroot_libdir}")

# qemu-user runs the target's programs: -L makes the toolchain's runtime the
# target's root (ld.so.1, libc, libstdc++), the library path adds JsonCpp and
# libmodbus.
find_program(QRM710_QEMU_MIPSEL NAMES qemu-mipsel qemu-mipsel-static)
if(QRM710_QEMU_MIPSEL)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${QRM710_QEMU_MIPSEL};-L;/usr/${qrm710_triplet};-E;LD_LIBRARY_PATH=${qrm710_sysroot_libdir}")
else()
  message(WARNING "qemu-mipsel not found (Debian qemu-user): the tests will not run on this machine")
endif()
