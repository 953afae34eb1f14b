# An integrator's cross build for the controller: the project's armhf toolchain, with the armhf
# packages unpacked into a staging root (dpkg-deb -x PACKAGE ROOT), which find_package
# searches as the target's root. ROOT comes from the environment, CAN_TULK_STAGING_ROOT, since
# CMake reads a toolchain file again, without the command line's variables, in its checks.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/toolchains/armhf.cmake)
list(PREPEND CMAKE_FIND_ROOT_PATH $ENV{CAN_TULK_STAGING_ROOT})
