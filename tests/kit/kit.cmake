# The test kit's target and functions, for the tests and for the whole-program benchmark. The kit
# stands in for the instrumenting compiler, so that tests are ordinary C++ that
# declare their instrumented functions, types, globals and files (kit.h). Never part of
# libTolvan.so.
#
#   tolvan_kit_program(<name> SOURCES <files...> [LIBRARIES <targets...>] [VERSION <n>])
#   tolvan_kit_library(<name> SOURCES <files...> [LIBRARIES <targets...>] [VERSION <n>])
#
# make an executable or a shared library that loads libTolvan.so, as an instrumented one does.
# VERSION sets the version that TOLVAN_KIT_MODULE() records (default 3001002). A target whose
# sources define no module is an uninstrumented program or library.

# The calling-convention helpers of the architecture; include directories for "kit/kit.h" and the
# architecture's "kit_abi.h".
add_library(tolvan_kit STATIC "${CMAKE_CURRENT_LIST_DIR}/${TOLVAN_ARCH}/result_registers.S")
target_include_directories(tolvan_kit PUBLIC "${CMAKE_SOURCE_DIR}/include" "${CMAKE_SOURCE_DIR}/tests"
                           "${CMAKE_CURRENT_LIST_DIR}/${TOLVAN_ARCH}")

function(tolvan_kit_setup_ target)
  cmake_parse_arguments(KIT "" "VERSION" "LIBRARIES" ${ARGN})
  # Tables list their entries in declaration order.
  target_compile_options(${target} PRIVATE ${TOLVAN_WARNINGS} -fno-toplevel-reorder)
  if(KIT_VERSION)
    target_compile_definitions(${target} PRIVATE TOLVAN_KIT_DEFAULT_VERSION=${KIT_VERSION})
  endif()
  # Loaded with libTolvan.so even when no symbol of it is used, as an instrumented module is.
  target_link_options(${target} PRIVATE -Wl,--no-as-needed)
  target_link_libraries(${target} PRIVATE tolvan_kit ${KIT_LIBRARIES} Tolvan)
endfunction()

function(tolvan_kit_program name)
  cmake_parse_arguments(KIT "" "VERSION" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${KIT_SOURCES})
  tolvan_kit_setup_(${name} VERSION "${KIT_VERSION}" LIBRARIES ${KIT_LIBRARIES})
  # The library finds these two through the dynamic linker; nothing else of the program is
  # exported, so no test library's references bind to the program's definitions.
  target_link_options(${name} PRIVATE "-Wl,--export-dynamic-symbol=tolvan.LinkModule"
                      "-Wl,--export-dynamic-symbol=tolvan.InitExternFuncBoxes")
endfunction()

function(tolvan_kit_library name)
  cmake_parse_arguments(KIT "" "VERSION" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${name} SHARED ${KIT_SOURCES})
  tolvan_kit_setup_(${name} VERSION "${KIT_VERSION}" LIBRARIES ${KIT_LIBRARIES})
endfunction()

