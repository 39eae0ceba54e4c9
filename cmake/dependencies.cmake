# SPDX-License-Identifier: Apache-2.0
# What the shipped objects may need at run time: each library readelf -d may
# name as NEEDED, the Debian package that provides it, and the lowest version
# each of our packages needs of it ("-": that package's objects must not need
# it; the -dev package ships no object and needs none). The one list that
# the packages' Depends (cmake/packaging.cmake), the export check and the
# package checks (tests/) read; included in script mode too, so it holds data
# and functions only.
#
# The versions are what dpkg-shlibdeps works out for the native build, which
# the native package check compares them with. They are written out because
# dpkg-shlibdeps cannot read a cross build's libraries; the symbol versions the
# objects use are the same on the gateway.
#
# A library a new part of the probe links gets its row here.
set(QRM710_RUNTIME_LIBRARIES
    # library          package        qrm710  qrm710-probe  qrm710-dev
    "libc.so.6         libc6          2.32    2.34          -"
    "libm.so.6         libc6          2.32    2.34          -"
    "libgcc_s.so.1     libgcc-s1      3.0     3.0           -"
    "libstdc++.so.6    libstdc++6     11      11            -"
    "libjsoncpp.so.25  libjsoncpp25   1.9.5   1.9.5         -"
    "libmodbus.so.5    libmodbus5     -       3.1.4         -"
    "libpcap.so.0.8    libpcap0.8     -       1.9.0         -")
set(QRM710_PACKAGES qrm710 qrm710-probe qrm710-dev)

# The row of `library` as the variables <prefix>_package and <prefix>_version
# (of our package `package`; "-" when it must not need it); both empty when the
# list has no such library.
function(qrm710_runtime_library prefix library package)
  list(FIND QRM710_PACKAGES "${package}" column)
  if(column EQUAL -1)
    message(FATAL_ERROR "no package ${package} in QRM710_PACKAGES (${QRM710_PACKAGES})")
  endif()
  math(EXPR column "${column} + 2")
  set(${prefix}_package "" PARENT_SCOPE)
  set(${prefix}_version "" PARENT_SCOPE)
  foreach(row IN LISTS QRM710_RUNTIME_LIBRARIES)
    string(REGEX MATCHALL "[^ ]+" cells "${row}")
    list(GET cells 0 name)
    if(name STREQUAL library)
      list(GET cells 1 deb)
      list(GET cells ${column} version)
      set(${prefix}_package "${deb}" PARENT_SCOPE)
      set(${prefix}_version "${version}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The libraries `package`'s objects may need.
function(qrm710_allowed_libraries out package)
  set(allowed "")
  foreach(row IN LISTS QRM710_RUNTIME_LIBRARIES)
    string(REGEX MATCHALL "[^ ]+" cells "${row}")
    list(GET cells 0 library)
    qrm710_runtime_library(row "${library}" "${package}")
    if(NOT row_version STREQUAL "-")
      list(APPEND allowed "${library}")
    endif()
  endforeach()
  set(${out} "${allowed}" PARENT_SCOPE)
endfunction()

# `package`'s Depends: each Debian package once, at the highest version its
# libraries ask for, in name order ("libc6 (>= 2.34), libgcc-s1 (>= 3.0), ...").
function(qrm710_runtime_depends out package)
  qrm710_allowed_libraries(libraries "${package}")
  set(debs "")
  foreach(library IN LISTS libraries)
    qrm710_runtime_library(row "${library}" "${package}")
    list(APPEND debs "${row_package}")
    if(NOT DEFINED highest_${row_package} OR row_version VERSION_GREATER highest_${row_package})
      set(highest_${row_package} "${row_version}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES debs)
  list(SORT debs)
  set(depends "")
  foreach(deb IN LISTS debs)
    list(APPEND depends "${deb} (>= ${highest_${deb}})")
  endforeach()
  list(JOIN depends ", " text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
