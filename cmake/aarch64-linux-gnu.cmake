# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu. The programs it makes
# run here under qemu-user (qemu-user), which finds the ARM C and C++ libraries under the
# prefix given by -L; ctest and the end-to-end tests start every program through it.
# There is no ARM GoogleTest to link: build it from Debian's sources (googletest) with
# -DZELK_GTEST_SOURCE=/usr/src/googletest.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
