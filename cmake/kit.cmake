# The test kit: stands in for the instrumenting compiler, so that a test or an example is ordinary
# C++ that declares its instrumented functions, types, globals and files (tests/kit/kit.h). Never
# part of libTolvan.so. Defined here rather than with the tests because the demo's example needs
# it in a build without them.
#
# Tolvan::Kit carries every flag a kit module needs; kit.h refuses to compile without the
# definition below, so a program built by hand without the kit's flags fails to build instead of
# being recorded with tables out of order or a module the library never finds.
# The records and the calling-convention helpers of the architecture, without the library: the
# unit tests make kit records in a process that must not run the library's start-up.
add_library(tolvan_kit_records STATIC "${CMAKE_SOURCE_DIR}/tests/kit/${TOLVAN_ARCH}/result_registers.S")
set_target_properties(tolvan_kit_records PROPERTIES EXPORT_NAME KitRecords)
target_include_directories(tolvan_kit_records PUBLIC
  "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include;${CMAKE_SOURCE_DIR}/tests;${CMAKE_SOURCE_DIR}/tests/kit/${TOLVAN_ARCH}>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR};${CMAKE_INSTALL_INCLUDEDIR}/tolvan-kit>")
target_compile_definitions(tolvan_kit_records INTERFACE TOLVAN_KIT_FLAGS=1)
# Tables list their entries in declaration order.
target_compile_options(tolvan_kit_records INTERFACE -fno-toplevel-reorder)

# A kit module: the records, and loaded with libTolvan.so even when no symbol of it is used, as an
# instrumented module is. A program exports the two names the library looks up through the dynamic
# linker and nothing else, so no library's references bind to the program's definitions.
add_library(tolvan_kit INTERFACE)
add_library(Tolvan::Kit ALIAS tolvan_kit)
set_target_properties(tolvan_kit PROPERTIES EXPORT_NAME Kit)
target_link_options(tolvan_kit INTERFACE -Wl,--no-as-needed
  "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-Wl,--export-dynamic-symbol=tolvan.LinkModule;-Wl,--export-dynamic-symbol=tolvan.InitExternFuncBoxes>")
target_link_libraries(tolvan_kit INTERFACE tolvan_kit_records Tolvan::Tolvan)

include("${CMAKE_SOURCE_DIR}/cmake/TolvanKitFunctions.cmake")
