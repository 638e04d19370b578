# Cross build for the camera's 32-bit ARM (armhf) with Debian's cross compiler.
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
#         -DQEV_ARM_SYSROOT=/abs/path/to/sysroot
#
# The sysroot holds the armhf libraries unpacked from Debian packages (not
# installed: some armhf -dev packages cannot live beside their amd64 twins).
# The compiler keeps its own C and C++ runtime in /usr/arm-linux-gnueabihf;
# everything else comes from the sysroot. scripts/test_arm.sh builds it.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

if(NOT QEV_ARM_SYSROOT AND DEFINED ENV{QEV_ARM_SYSROOT})
  set(QEV_ARM_SYSROOT "$ENV{QEV_ARM_SYSROOT}")
endif()
if(NOT QEV_ARM_SYSROOT)
  message(FATAL_ERROR "Set QEV_ARM_SYSROOT to the armhf sysroot (scripts/test_arm.sh prepares one)")
endif()
# try_compile projects read this file again and need the path too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QEV_ARM_SYSROOT)

# Libraries, headers and package files come from the sysroot only, never from
# the build machine; programs (pkg-config, qemu) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${QEV_ARM_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${QEV_ARM_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${QEV_ARM_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QEV_ARM_SYSROOT}")

# The linker must see the libraries that the sysroot's shared libraries pull
# in (GLib needs pcre2, libffi, libmount ...) without them being named.
set(_qev_arm_libdirs "${QEV_ARM_SYSROOT}/usr/lib/arm-linux-gnueabihf:${QEV_ARM_SYSROOT}/lib/arm-linux-gnueabihf")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_qev_arm_libdirs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_qev_arm_libdirs}")

# The sysroot is a complete armhf root (C library and loader included), so
# built programs run on this machine under user-mode emulation; ctest and
# gtest_discover_tests go through it.
find_program(QEV_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(QEV_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QEV_QEMU_ARM};-L;${QEV_ARM_SYSROOT}")
endif()
