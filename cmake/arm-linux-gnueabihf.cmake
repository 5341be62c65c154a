# Cross-builds orepack for 32-bit ARM with hardware floating point (Debian's
# armhf), with Debian's g++-arm-linux-gnueabihf and, to run the tests,
# qemu-user:
#
#   cmake --preset armhf   (or -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(cross_triplet arm-linux-gnueabihf)
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake")
