# Cross build for s390x, a big-endian host, with Debian's cross compiler
# (g++-s390x-linux-gnu). It exists to run every byte-order and char-signedness
# sensitive test on a machine where the guesses of a little-endian x86 host
# are wrong. Test programs run under qemu-user (qemu-s390x).
set(VX_CROSS_TRIPLE s390x-linux-gnu)
set(VX_CROSS_QEMU qemu-s390x)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/vx-cross-common.cmake)
