# Shared part of the Debian cross toolchain files. The including file sets
# VX_CROSS_TRIPLE (GNU triple, also the multiarch folder name),
# VX_CROSS_QEMU (the qemu-user program) and CMAKE_SYSTEM_PROCESSOR.
#
# Cache variables that can be overridden on the command line:
#   VX_CROSS_SYSROOT   the target's C library root, given to qemu as -L
#   VX_CROSS_EMULATOR  the full command that runs a target program on the host
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${VX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VX_CROSS_TRIPLE}-g++)

set(VX_CROSS_SYSROOT /usr/${VX_CROSS_TRIPLE} CACHE PATH
    "Root of the target's C library, handed to qemu-user with -L")

# Debian's cross compilers know their own paths (/usr/<triple> and the
# multiarch folders); find_* calls look only there for libraries, headers
# and packages, and only on the host for programs.
set(CMAKE_FIND_ROOT_PATH ${VX_CROSS_SYSROOT} /usr/lib/${VX_CROSS_TRIPLE})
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
