# nlohmann::ordered_json, from Debian's package when present, else from the PyPI package's headers.
find_package(nlohmann_json 3.11 CONFIG QUIET)
add_library(quenlo_nlohmann_json INTERFACE)
add_library(quenlo::nlohmann_json ALIAS quenlo_nlohmann_json)
if(nlohmann_json_FOUND)
  target_link_libraries(quenlo_nlohmann_json INTERFACE nlohmann_json::nlohmann_json)
else()
  find_package(Python 3.11 REQUIRED COMPONENTS Interpreter)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import nlohmann_json; print(nlohmann_json.get_include())"
    OUTPUT_VARIABLE QUENLO_NLOHMANN_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE QUENLO_NLOHMANN_RC)
  if(NOT QUENLO_NLOHMANN_RC EQUAL 0 OR NOT EXISTS "${QUENLO_NLOHMANN_INCLUDE}/nlohmann/json.hpp")
    message(FATAL_ERROR "nlohmann-json not found: install nlohmann-json3-dev or `pip install nlohmann-json`")
  endif()
  target_include_directories(quenlo_nlohmann_json SYSTEM INTERFACE "${QUENLO_NLOHMANN_INCLUDE}")
endif()
