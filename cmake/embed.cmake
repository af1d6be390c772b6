# Writes a C++ source that holds each built-in template file as a byte array, so the templates stay
# ordinary files in src/templating/templates/ (readable, diffable, testable as templates) and no
# quoting rule of C++ can change a byte of them. Run as a script:
#   cmake -DOUT=<file.cpp> -DDIR=<templates dir> -P embed.cmake
file(GLOB NAMES RELATIVE "${DIR}" "${DIR}/*.jinja" "${DIR}/*.liquid")
list(SORT NAMES)
set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS NAMES)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char T${index}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", {T${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
  "// Generated from src/templating/templates by cmake/embed.cmake; do not edit.\n"
  "#include \"request/builtin_templates.h\"\n\n"
  "namespace quenlo::request::detail {\nnamespace {\n${body}} // namespace\n\n"
  "const EmbeddedFile EMBEDDED_TEMPLATES[] = {\n${table}};\n"
  "const std::size_t EMBEDDED_TEMPLATE_COUNT = sizeof EMBEDDED_TEMPLATES / sizeof *EMBEDDED_TEMPLATES;\n\n"
  "} // namespace quenlo::request::detail\n")
# Only touch the output when it changed, so an unrelated reconfigure rebuilds nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
