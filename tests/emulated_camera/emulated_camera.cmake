# The emulated kd camera on umockdev, for every test that runs the real
# libusb: the USB driver's, the camera device module's and the end-to-end
# tests. A test folder that uses it includes this file first:
#   include(${PROJECT_SOURCE_DIR}/tests/emulated_camera/emulated_camera.cmake)
# (test folders are added in name order, so one that sorts before
# "emulated_camera" would otherwise not see it yet).
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(QV_UMOCKDEV REQUIRED IMPORTED_TARGET GLOBAL umockdev-1.0)
pkg_check_modules(QV_LIBUSB_TEST REQUIRED IMPORTED_TARGET GLOBAL libusb-1.0)

set(QV_EMULATED_CAMERA_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(qv_emulated_camera STATIC ${QV_EMULATED_CAMERA_DIR}/emulated_camera.cpp)
target_include_directories(qv_emulated_camera PUBLIC ${QV_EMULATED_CAMERA_DIR})
target_link_libraries(qv_emulated_camera PUBLIC qv_device_shared PkgConfig::QV_UMOCKDEV Threads::Threads)

# qv_add_emulated_camera_test(<name> SOURCES ... [LIBS ...] [LIBPATH ...] [ENV ...])
# A GoogleTest binary linked with the emulated camera, run as one ctest entry
# under umockdev's preload library. Under the sanitizers the preload library
# comes before the sanitizer runtime, which AddressSanitizer must be told to
# accept. PkgConfig::QV_LIBUSB_TEST is there for tests that call libusb
# themselves. No time limit of its own: the one of the ctest run holds
# (scripts/test passes it), and the tests' waits carry watchdogs that name
# the wait that hangs (tests/support/hang_guard.h).
function(qv_add_emulated_camera_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LIBPATH;ENV" ${ARGN})
  set(env "LD_PRELOAD=libumockdev-preload.so.0" ${A_ENV})
  if(QV_SANITIZE)
    list(APPEND env "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1")
  endif()
  set(libpath_arg)
  if(A_LIBPATH)
    set(libpath_arg LIBPATH ${A_LIBPATH})
  endif()
  qv_add_gtest(${name} SOURCES ${A_SOURCES} LIBS qv_emulated_camera ${A_LIBS} ${libpath_arg} ENV ${env})
endfunction()

# scripts/run's stand-in for a camera when none is attached: runs a program
# against one emulated color camera. Built with or without the tests, never
# installed.
add_executable(qv_run_with_emulated_camera ${QV_EMULATED_CAMERA_DIR}/run_with_emulated_camera.cpp)
target_link_libraries(qv_run_with_emulated_camera PRIVATE qv_emulated_camera)
