# GoogleTest and GoogleMock for the builds made with a toolchain file (lnx32,
# and the Windows builds): Debian ships them built for the host's own
# architecture only, so they are built here from Debian's sources (package
# googletest, /usr/src/googletest) with the same toolchain file, once per build
# folder, into a prefix inside it that find_package then finds through
# CMAKE_PREFIX_PATH.
set(KIVTRANS2_GTEST_SOURCE /usr/src/googletest CACHE PATH
  "GoogleTest sources a build with a toolchain file builds its own GoogleTest from")
set(KIVTRANS2_GTEST_PREFIX ${CMAKE_BINARY_DIR}/googletest-${KIVTRANS2_VARIANT})
if(NOT EXISTS ${KIVTRANS2_GTEST_PREFIX}/lib/cmake/GTest/GTestConfig.cmake)
  if(NOT EXISTS ${KIVTRANS2_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "The ${KIVTRANS2_VARIANT} build needs GoogleTest's sources in "
      "${KIVTRANS2_GTEST_SOURCE}: install the Debian package googletest "
      "(apt-get install googletest)")
  endif()
  message(STATUS "Building GoogleTest for ${KIVTRANS2_VARIANT} into ${KIVTRANS2_GTEST_PREFIX}")
  set(gtest_build ${CMAKE_BINARY_DIR}/googletest-${KIVTRANS2_VARIANT}-build)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${KIVTRANS2_GTEST_SOURCE} -B ${gtest_build}
      -G ${CMAKE_GENERATOR}
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
      -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON
      -DCMAKE_INSTALL_PREFIX=${KIVTRANS2_GTEST_PREFIX}
      -DCMAKE_INSTALL_LIBDIR=lib
      -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
    OUTPUT_QUIET
    RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${gtest_build} --target install
      OUTPUT_QUIET RESULT_VARIABLE rc)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Building GoogleTest for ${KIVTRANS2_VARIANT} failed (${gtest_build})")
  endif()
endif()
list(PREPEND CMAKE_PREFIX_PATH ${KIVTRANS2_GTEST_PREFIX})
