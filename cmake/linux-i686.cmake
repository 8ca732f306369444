# Toolchain for the lnx32 build: the Linux build for 32-bit x86, made with the
# host's own g++ in its 32-bit mode (Debian: g++-multilib, which brings
# libc6-dev-i386 and lib32stdc++). The programs it makes run natively on an
# x86-64 host with a 32-bit C library (Debian: libc6-i386).
#
# File offsets and time_t are 64-bit here as on x86-64, so that sizes past
# 2 GiB and times past 2038 hold. The library's public API carries neither
# type; everything built with this file (GoogleTest included) agrees on them.
set(KIVTRANS2_I686_FLAGS "-m32 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_C_FLAGS_INIT "${KIVTRANS2_I686_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${KIVTRANS2_I686_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
