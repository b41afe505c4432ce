# The test kit's two CMake functions, the same inside this repository and in an installed package
# (find_package(Tolvan) brings them along with the Tolvan::Kit target):
#
#   tolvan_kit_program(<name> SOURCES <files...> [LIBRARIES <targets...>] [VERSION <n>])
#   tolvan_kit_library(<name> SOURCES <files...> [LIBRARIES <targets...>] [VERSION <n>])
#
# make an executable or a shared library that loads libTolvan.so, as an instrumented one does.
# VERSION sets the version that TOLVAN_KIT_MODULE() records (default 3001002). A target whose
# sources define no module is an uninstrumented program or library. Every flag the kit needs
# comes with the Tolvan::Kit target, so linking it to a target of one's own does the same.
include_guard(GLOBAL)

function(tolvan_kit_setup_ target)
  cmake_parse_arguments(KIT "" "VERSION" "LIBRARIES" ${ARGN})
  # Empty outside this repository, where the program's own project chooses its warnings.
  target_compile_options(${target} PRIVATE ${TOLVAN_WARNINGS})
  if(KIT_VERSION)
    target_compile_definitions(${target} PRIVATE TOLVAN_KIT_DEFAULT_VERSION=${KIT_VERSION})
  endif()
  target_link_libraries(${target} PRIVATE Tolvan::Kit ${KIT_LIBRARIES})
endfunction()

function(tolvan_kit_program name)
  cmake_parse_arguments(KIT "" "VERSION" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${KIT_SOURCES})
  tolvan_kit_setup_(${name} VERSION "${KIT_VERSION}" LIBRARIES ${KIT_LIBRARIES})
endfunction()

function(tolvan_kit_library name)
  cmake_parse_arguments(KIT "" "VERSION" "SOURCES;LIBRARIES" ${ARGN})
  add_library(${name} SHARED ${KIT_SOURCES})
  tolvan_kit_setup_(${name} VERSION "${KIT_VERSION}" LIBRARIES ${KIT_LIBRARIES})
endfunction()
