# The AVX2 plug-in beside the library's own kernels (bench_polarization_avx2).
# Built, not run by ctest; run from the build folder with LD_LIBRARY_PATH=lib.
add_executable(bench_polarization_avx2 ${CMAKE_CURRENT_LIST_DIR}/bench_polarization_avx2.cpp)
target_include_directories(bench_polarization_avx2 PRIVATE
  ${CMAKE_SOURCE_DIR}/quorvane_jvk_polarization_processor/vector_avx2)
target_link_libraries(bench_polarization_avx2 PRIVATE libquorvane_jvk_polarization_processor qv_polarization_kernels
  qv_processing_support benchmark::benchmark Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(bench_polarization_avx2 libquorvane_jvk_polarization_processor_vector_avx2)
