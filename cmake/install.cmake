# What `cmake --install` puts under the prefix, in the GNU directories:
#   lib/libTolvan.so.<version> with its soname link libTolvan.so.<major>.<minor> and libTolvan.so
#   include/tolvan/*.h                           the interface shared with the compiler
#   lib/cmake/Tolvan/                            find_package(Tolvan): Tolvan::Tolvan, Tolvan::Kit
#                                                and tolvan_kit_program()/tolvan_kit_library()
#   lib/pkgconfig/tolvan.pc                      for builds without CMake
#   include/tolvan-kit/, lib/libtolvan_kit.a     the test kit, for programs made without tnc
# Nothing installed carries a RUNPATH: the library needs no folder of its own, and CMake removes
# the build tree's RUNPATH from what it installs.
include(CMakePackageConfigHelpers)

# A module records the version it was made for and the library accepts every 3.1 release, so the
# soname changes with the minor version.
set_target_properties(Tolvan PROPERTIES VERSION "${PROJECT_VERSION}"
                      SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
target_include_directories(Tolvan INTERFACE "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>"
                           "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

set(TOLVAN_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Tolvan")
install(TARGETS Tolvan EXPORT TolvanTargets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" NAMELINK_COMPONENT Development)
install(DIRECTORY include/tolvan DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(EXPORT TolvanTargets NAMESPACE Tolvan:: DESTINATION "${TOLVAN_CMAKE_DIR}")

install(TARGETS tolvan_kit tolvan_kit_records EXPORT TolvanKitTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES tests/kit/kit.h tests/kit/kit_packs.h tests/kit/kit_sha256.h tests/kit/kit_types.h
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tolvan-kit/kit")
install(FILES "tests/kit/${TOLVAN_ARCH}/kit_abi.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tolvan-kit")
install(EXPORT TolvanKitTargets NAMESPACE Tolvan:: DESTINATION "${TOLVAN_CMAKE_DIR}")

configure_package_config_file(cmake/package/TolvanConfig.cmake.in
                              "${CMAKE_BINARY_DIR}/package/TolvanConfig.cmake"
                              INSTALL_DESTINATION "${TOLVAN_CMAKE_DIR}")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/package/TolvanConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_BINARY_DIR}/package/TolvanConfig.cmake"
              "${CMAKE_BINARY_DIR}/package/TolvanConfigVersion.cmake"
              cmake/TolvanKitFunctions.cmake
        DESTINATION "${TOLVAN_CMAKE_DIR}")

# The .pc file finds the prefix from its own place, so `cmake --install --prefix` anywhere works.
file(RELATIVE_PATH TOLVAN_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TOLVAN_PC_TO_PREFIX "${TOLVAN_PC_TO_PREFIX}")
configure_file(cmake/package/tolvan.pc.in "${CMAKE_BINARY_DIR}/package/tolvan.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/package/tolvan.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
