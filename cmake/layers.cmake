# The core is a stack of layers, one folder of src/ each, one static library each. A layer links
# only the layers it declares, so code that reaches into a layer above its own (or beside it)
# fails the layer's link check below, instead of working by accident because everything ends up
# in the same binary.

# Warnings and symbol visibility for every target of the project (not for consumers of the
# installed library). QUENLO_WERROR turns the warnings into errors; CI sets it.
add_library(quenlo_defaults INTERFACE)
add_library(quenlo::defaults ALIAS quenlo_defaults)
target_compile_options(quenlo_defaults INTERFACE
  -Wall -Wextra
  $<$<BOOL:${QUENLO_WERROR}>:-Werror>
  -fvisibility=hidden
  $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)

set_property(GLOBAL PROPERTY QUENLO_LAYERS "")

# quenlo_layer(NAME [DEPENDS LAYER...]): builds src/NAME/*.cpp into the library quenlo_NAME
# (target quenlo::NAME) that links the layers named after DEPENDS. A layer whose folder does not
# exist yet is skipped, and so is a dependency on it.
function(quenlo_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS")
  set(dir ${PROJECT_SOURCE_DIR}/src/${name})
  set_property(GLOBAL APPEND PROPERTY QUENLO_DECLARED_FOLDERS ${name})
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(target quenlo_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_link_libraries(${target} PRIVATE quenlo::defaults)
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  add_library(quenlo::${name} ALIAS ${target})
  target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} ${scope} quenlo::nlohmann_json)
  foreach(dep IN LISTS arg_DEPENDS)
    if(TARGET quenlo_${dep})
      target_link_libraries(${target} ${scope} quenlo::${dep})
    elseif(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${dep})
      message(FATAL_ERROR "layer ${name} depends on ${dep}, which is declared after it")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QUENLO_LAYERS ${name})

  # The link check: the layer's every object linked into a shared object together with its
  # declared dependencies, undefined symbols refused. Built with the tests (not under the
  # sanitizers, whose runtimes a shared object leaves undefined).
  if(QUENLO_BUILD_TESTS AND sources AND NOT QUENLO_SANITIZE)
    set(empty ${PROJECT_BINARY_DIR}/layer_check/empty.cpp)
    if(NOT EXISTS ${empty})
      file(WRITE ${empty} "// The layer link checks take all their code from the layers' archives.\n")
    endif()
    add_library(${target}_link_check SHARED EXCLUDE_FROM_ALL ${empty})
    target_link_libraries(${target}_link_check PRIVATE
      "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
    target_link_options(${target}_link_check PRIVATE -Wl,--no-undefined)
    set_target_properties(${target}_link_check PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/layer_check)
    add_dependencies(quenlo_layer_checks ${target}_link_check)
  endif()
endfunction()

# Every folder of src/ must be a declared layer or one of the programs on top, so a new folder
# cannot be silently left out of the build.
function(quenlo_check_folders)
  set(tops ${ARGN})
  get_property(declared GLOBAL PROPERTY QUENLO_DECLARED_FOLDERS)
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/src
       ${PROJECT_SOURCE_DIR}/src/*)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${entry} AND NOT entry IN_LIST declared
       AND NOT entry IN_LIST tops)
      message(FATAL_ERROR "src/${entry} is not in the build: declare it with quenlo_layer() in "
                          "CMakeLists.txt, with the layers it uses")
    endif()
  endforeach()
endfunction()
