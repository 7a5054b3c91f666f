# Helpers shared by every folder of the build.

# qv_add_library(<target> SOURCES ... [PUBLIC_HEADERS ...])
# <target> is the deliverable's name as it appears on disk without ".so"
# (for example libquorvane_jvk_LUT): applications and other libraries load it
# by that file name, so no soname versioning and no extra prefix.
function(qv_add_library target)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_HEADERS" ${ARGN})
  add_library(${target} SHARED ${A_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${target})
  target_link_libraries(${target} PRIVATE qv_common ${CMAKE_DL_LIBS})
  # A library's references to its own symbols (its `logger`, its tables, its
  # kernels) must reach its own definitions even when another loaded library
  # exports the same name.
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
  # Code from static helper archives (the log object, the module client) is
  # never part of a library's interface, not even the std:: template
  # instances that unoptimised builds emit there with default visibility.
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  install(TARGETS ${target} LIBRARY DESTINATION lib)
  if(A_PUBLIC_HEADERS)
    install(FILES ${A_PUBLIC_HEADERS} DESTINATION include/quorvane)
  endif()
endfunction()

# qv_check_exports(<target> <file>): a test that the library's dynamic symbol
# table defines exactly the names listed in <file> (one per line).
function(qv_check_exports target listfile)
  if(QV_BUILD_TESTS)
    add_test(NAME exports.${target}
      COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_exports.sh $<TARGET_FILE:${target}> ${listfile})
  endif()
endfunction()

# qv_add_test_without_installed(<name> <program target> [arguments...])
# A ctest entry for a test that needs libraries or plug-ins to be missing: it
# runs the program with /usr/local/lib hidden (tests/mount_namespace/), so
# that an installed SDK is found neither there nor through the loader's
# cache; skipped, with the reason, where that cannot be done while the SDK is
# installed.
function(qv_add_test_without_installed name program)
  add_test(NAME ${name}
    COMMAND $<TARGET_FILE:qv_without_installed_libraries> $<TARGET_FILE:${program}> ${ARGN})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  add_dependencies(${program} qv_without_installed_libraries)
endfunction()

# The line a test program prints when some of its tests could not run here
# (no root, no mount namespace) and none failed; ctest then reports the
# program as skipped (tests/mount_namespace/ctest_skip_report.cpp).
set(QV_CTEST_SKIP_TEXT "did not run here, reported to ctest as skipped:")

# qv_add_gtest(<name> SOURCES ... [LIBS ...] [LIBPATH dirs...] [ENV k=v...] [WITHOUT_INSTALLED])
# Registers one ctest entry running the whole binary; LIBPATH is prepended to
# LD_LIBRARY_PATH (default: the build's library folder). WITHOUT_INSTALLED:
# through qv_add_test_without_installed.
function(qv_add_gtest name)
  cmake_parse_arguments(A "WITHOUT_INSTALLED" "" "SOURCES;LIBS;LIBPATH;ENV;INCLUDES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qv_common GTest::gtest GTest::gtest_main GTest::gmock ${A_LIBS} ${CMAKE_DL_LIBS} Threads::Threads)
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  if(NOT A_LIBPATH)
    set(A_LIBPATH ${QV_LIB_DIR})
  endif()
  list(JOIN A_LIBPATH ":" libpath)
  if(A_WITHOUT_INSTALLED)
    qv_add_test_without_installed(${name} ${name})
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(QV_SANITIZE_THREAD)
    list(APPEND A_ENV
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${libpath};${A_ENV}"
    SKIP_REGULAR_EXPRESSION "${QV_CTEST_SKIP_TEXT}")
endfunction()

