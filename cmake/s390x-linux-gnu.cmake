# Cross-builds orepack for IBM Z, which is big-endian (Debian's s390x), with
# Debian's g++-s390x-linux-gnu and, to run the tests, qemu-user:
#
#   cmake --preset s390x   (or -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(cross_triplet s390x-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake")
