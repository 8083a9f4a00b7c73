# Shared part of the Debian cross toolchain files. The including file sets
# VX_CROSS_TRIPLE (GNU triple, also the multiarch folder name),
# VX_CROSS_QEMU (the qemu-user program) and CMAKE_SYSTEM_PROCESSOR.
#
# Cache variables that can be overridden on the command line:
#   VX_CROSS_ROOT      a whole root of the target's Debian packages (the
#                      board's: scripts/ci-cross.sh makes it with mmdebstrap):
#                      the compiler's sysroot, the only place find_* and
#                      pkg-config look, and qemu's -L. Empty: the cross
#                      compiler's own C library alone (/usr/<triple>), with
#                      none of the target's other libraries.
#   VX_CROSS_SYSROOT   the target's C library root, given to qemu as -L
#   VX_CROSS_EMULATOR  the full command that runs a target program on the host
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${VX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VX_CROSS_TRIPLE}-g++)

set(VX_CROSS_ROOT "" CACHE PATH "Root of the target's Debian packages (sysroot), or empty")
# try_compile projects read this file again: they get the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VX_CROSS_ROOT)

if(VX_CROSS_ROOT)
  # A root laid out as on the board: /usr/include, /usr/lib/<triple> and
  # /lib/<triple> with the dynamic loader, symbolic links relative.
  foreach(file usr/include/stdio.h usr/lib/${VX_CROSS_TRIPLE}/libc.so)
    if(NOT EXISTS ${VX_CROSS_ROOT}/${file})
      message(FATAL_ERROR "VX_CROSS_ROOT=${VX_CROSS_ROOT} is no ${VX_CROSS_TRIPLE} root "
                          "(no ${file}): make it with scripts/ci-cross.sh --root")
    endif()
  endforeach()
  set(CMAKE_SYSROOT ${VX_CROSS_ROOT})
  # ccache with a base_dir above the root hands the compiler a relative
  # --sysroot, which CMake would misread as the compiler's own folders when it
  # asks for them (then -isystem <root>/usr/include breaks the C++ headers).
  # Only the checks made here run without it; the build keeps it.
  unset(ENV{CCACHE_BASEDIR})
  set(VX_CROSS_SYSROOT ${VX_CROSS_ROOT} CACHE PATH
      "Root of the target's C library, handed to qemu-user with -L")
  set(CMAKE_FIND_ROOT_PATH ${VX_CROSS_ROOT})
  # pkg-config reads the target's .pc files alone and puts the root in
  # front of their -I and -L paths.
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VX_CROSS_ROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${VX_CROSS_ROOT}/usr/lib/${VX_CROSS_TRIPLE}/pkgconfig:${VX_CROSS_ROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  # The root's own folders are the compiler's: a -isystem of them would put
  # the C headers ahead of the C++ library's wrappers of them.
  set(vx_root_lib ${VX_CROSS_ROOT}/usr/lib/${VX_CROSS_TRIPLE}:${VX_CROSS_ROOT}/lib/${VX_CROSS_TRIPLE})
  set(ENV{PKG_CONFIG_SYSTEM_INCLUDE_PATH}
      "${VX_CROSS_ROOT}/usr/include:${VX_CROSS_ROOT}/usr/include/${VX_CROSS_TRIPLE}")
  set(ENV{PKG_CONFIG_SYSTEM_LIBRARY_PATH} "${vx_root_lib}")
else()
  set(VX_CROSS_SYSROOT /usr/${VX_CROSS_TRIPLE} CACHE PATH
      "Root of the target's C library, handed to qemu-user with -L")
  # Debian's cross compilers know their own paths (/usr/<triple> and the
  # multiarch folders); find_* calls look only there.
  set(CMAKE_FIND_ROOT_PATH ${VX_CROSS_SYSROOT} /usr/lib/${VX_CROSS_TRIPLE})
endif()

# Libraries, headers and packages only in the target's places, programs only
# on the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A missing emulator is an error, never a reason to skip the tests.
find_program(VX_CROSS_QEMU_PATH ${VX_CROSS_QEMU})
if(NOT VX_CROSS_QEMU_PATH)
  message(FATAL_ERROR "${VX_CROSS_QEMU} not found: install Debian's qemu-user "
                      "to run the ${VX_CROSS_TRIPLE} tests")
endif()
set(VX_CROSS_EMULATOR "${VX_CROSS_QEMU_PATH};-L;${VX_CROSS_SYSROOT}" CACHE STRING
    "Command (a list) that runs a target program on the build host")
set(CMAKE_CROSSCOMPILING_EMULATOR ${VX_CROSS_EMULATOR})
