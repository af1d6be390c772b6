# The C shared library libquenlo: the core linked in statically, only the quenlo_ functions
# exported, installed with its header, a CMake package config and a pkg-config file.

# The C functions as objects of their own, so tests can link the internal helpers too.
add_library(quenlo_ffi OBJECT ${QUENLO_FFI_SOURCES})
target_include_directories(quenlo_ffi PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                             ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(quenlo_ffi PUBLIC quenlo_core PRIVATE quenlo::defaults)

add_library(quenlo_shared SHARED $<TARGET_OBJECTS:quenlo_ffi>)
target_link_libraries(quenlo_shared PRIVATE quenlo_core quenlo::defaults)
target_include_directories(quenlo_shared PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
# The version script exports the C interface and nothing else: the core and the C++ runtime
# linked into the library stay local.
set(QUENLO_VERSION_SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/clib/quenlo.map)
file(CONFIGURE OUTPUT ${QUENLO_VERSION_SCRIPT} CONTENT [=[
QUENLO_0 {
  global: quenlo_*;
  local: *;
};
]=])
set_target_properties(quenlo_shared PROPERTIES
  OUTPUT_NAME quenlo
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${QUENLO_VERSION_SCRIPT})
target_link_options(quenlo_shared PRIVATE
  -Wl,--version-script=${QUENLO_VERSION_SCRIPT} -Wl,--no-undefined)

# Under scikit-build-core the tree goes to the wheel's data directory, which pip unpacks at the
# environment's root; otherwise to the install prefix.
if(DEFINED SKBUILD_DATA_DIR)
  set(QUENLO_CLIB_ROOT "${SKBUILD_DATA_DIR}/")
else()
  set(QUENLO_CLIB_ROOT "")
endif()

install(TARGETS quenlo_shared
  LIBRARY DESTINATION ${QUENLO_CLIB_ROOT}lib)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/quenlo.h DESTINATION ${QUENLO_CLIB_ROOT}include)

include(CMakePackageConfigHelpers)
# The package config finds every path from its own place (PREFIX/lib/cmake/quenlo), so a moved
# prefix, such as a Python environment, keeps working.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/clib/quenloConfig.cmake @ONLY CONTENT [=[
# libquenlo: defines the imported target quenlo::quenlo.
get_filename_component(_quenlo_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET quenlo::quenlo)
  add_library(quenlo::quenlo SHARED IMPORTED)
  set_target_properties(quenlo::quenlo PROPERTIES
    IMPORTED_LOCATION "${_quenlo_prefix}/lib/libquenlo.so.@PROJECT_VERSION@"
    IMPORTED_SONAME "libquenlo.so.@PROJECT_VERSION_MAJOR@"
    INTERFACE_INCLUDE_DIRECTORIES "${_quenlo_prefix}/include")
endif()
set(quenlo_INCLUDE_DIRS "${_quenlo_prefix}/include")
set(quenlo_LIBRARIES quenlo::quenlo)
unset(_quenlo_prefix)
]=])
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/clib/quenloConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/clib/quenloConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/clib/quenloConfigVersion.cmake
        DESTINATION ${QUENLO_CLIB_ROOT}lib/cmake/quenlo)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/clib/quenlo.pc @ONLY CONTENT [=[
prefix=${pcfiledir}/../..
libdir=${prefix}/lib
includedir=${prefix}/include

Name: quenlo
Description: Chat prompt rendering and streaming model-output parsing (C interface)
Version: @PROJECT_VERSION@
Libs: -L${libdir} -lquenlo
Cflags: -I${includedir}
]=])
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/clib/quenlo.pc
        DESTINATION ${QUENLO_CLIB_ROOT}lib/pkgconfig)
