# Cross-builds orepack for 64-bit ARM (Debian's arm64) with Debian's
# g++-aarch64-linux-gnu and, to run the tests, qemu-user:
#
#   cmake --preset arm64   (or -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(cross_triplet aarch64-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake")
