# What the Linux cross builds share; each of aarch64-linux-gnu.cmake,
# s390x-linux-gnu.cmake and arm-linux-gnueabihf.cmake sets
# CMAKE_SYSTEM_PROCESSOR and cross_triplet, then includes this file. Debian's
# cross compilers (g++-<triplet>) bring the target's C library and headers
# under /usr/<triplet>.
#
# Programs built here run under qemu-user (qemu-<processor>, package
# qemu-user), started by name with the target's libraries from
# /usr/<triplet>: ctest and the build's own steps go through
# CMAKE_CROSSCOMPILING_EMULATOR, so nothing needs registering on the host.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEMU_USER_${CMAKE_SYSTEM_PROCESSOR} NAMES qemu-${CMAKE_SYSTEM_PROCESSOR} NO_CACHE)
if(QEMU_USER_${CMAKE_SYSTEM_PROCESSOR} AND NOT DEFINED CACHE{CMAKE_CROSSCOMPILING_EMULATOR})
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${QEMU_USER_${CMAKE_SYSTEM_PROCESSOR}}" -L "/usr/${cross_triplet}"
      CACHE STRING "Runs the build's programs under qemu-user")
endif()
