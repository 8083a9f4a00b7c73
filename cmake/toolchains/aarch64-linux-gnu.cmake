# Cross build for the ARM64 board with Debian's cross compiler
# (g++-aarch64-linux-gnu). Test programs run under qemu-user (qemu-aarch64),
# so CTest and gtest_discover_tests work unchanged on an x86 host.
set(VX_CROSS_TRIPLE aarch64-linux-gnu)
set(VX_CROSS_QEMU qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/vx-cross-common.cmake)
