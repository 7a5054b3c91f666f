# qv_color_kernel_units(<out_var> <prefix> <stage_header> <unit_macro>)
# Writes the kernel units of a color plug-in's instance grid into the build
# folder: one unit per output type, input format, the three input-table flags
# and the blue output-table flag (2 x 3 x 16 = 96 units), each defining four
# stages of 162 kernel instances. Units are rewritten only when their text
# changes, so a reconfigure does not rebuild them.
function(qv_color_kernel_units out_var prefix stage_header unit_macro)
  set(units)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/kernel_units)
  foreach(T uint8_t uint16_t)
    foreach(F 0 1 2)
      foreach(BI false true)
        foreach(GI false true)
          foreach(RI false true)
            foreach(BO false true)
              set(file ${dir}/${prefix}_${T}_${F}_${BI}_${GI}_${RI}_${BO}.cpp)
              file(CONFIGURE OUTPUT ${file}
                CONTENT "#include \"${stage_header}\"\n\n${unit_macro}(${T}, ${F}, ${BI}, ${GI}, ${RI}, ${BO})\n")
              list(APPEND units ${file})
            endforeach()
          endforeach()
        endforeach()
      endforeach()
    endforeach()
  endforeach()
  set(${out_var} ${units} PARENT_SCOPE)
endfunction()

# qv_color_kernel_unit_options(<units>... ISA <flags>...)
# The instruction-set flags, on the kernel units only. The units hold tens
# of thousands of instances, so they build with one optimisation level in
# every build type (the build type's -O and -g come first on the command
# line, so these win) and without debug information. -O1 runs these loops as
# fast as -O2 and -O3 (intrinsics leave the optimiser little to do) at about
# two thirds of their compile time; -Og, cheaper still, leaves the plane
# addresses of planar layouts to be recomputed in every step. In the
# sanitizer build the units stay uninstrumented (instrumented units come to
# several hundred megabytes per plug-in; the plug-in tests put guard pages
# around every buffer instead, which also catch the gathers that
# AddressSanitizer cannot see).
function(qv_color_kernel_unit_options)
  cmake_parse_arguments(A "" "" "ISA" ${ARGN})
  set(options ${A_ISA} -O1 -g0)
  if(QV_SANITIZE)
    list(APPEND options -fno-sanitize=all)
  endif()
  set_source_files_properties(${A_UNPARSED_ARGUMENTS} PROPERTIES COMPILE_OPTIONS "${options}")
endfunction()
