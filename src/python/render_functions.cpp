// The render functions: a configuration dict converted to JSON, read into the configuration
// record, rendered; each failure raised with its fixed prefix.
#include "python/render_functions.h"

#include <string>

#include "python/json_convert.h"
#include "request/reader.h"
#include "templating/render.h"

namespace quenlo::python {

namespace {

// Sets a ValueError whose text is the prefix followed by the message, then throws PythonError with
// that exception left pending for the caller.
[[noreturn]] void value_error(std::string_view prefix, std::string_view message) {
  std::string text(prefix);
  text += message;
  Ref value = str_from(text);
  PyErr_SetObject(PyExc_ValueError, value.get());
  throw PythonError{};
}

// Steps 1 to 3 for one `config` object: the configuration record, or the exception raised.
template <class Read> auto read_config_object(const char* function, PyObject* config, Read read) {
  // A non-dict is a TypeError, not ValueError, naming the function, e.g. "render_vrl4() argument
  // 'config' must be dict, not list"; %.200s caps the type name at 200 characters.
  if (!PyDict_Check(config)) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'config' must be dict, not %.200s", function,
                 Py_TYPE(config)->tp_name);
    throw PythonError{};
  }
  // Two stages can fail with the same "Invalid config: " prefix: converting the Python object to
  // JSON, then reading the JSON into the record.
  auto converted = to_json(config);
  if (auto* error = std::get_if<ConversionError>(&converted)) {
    value_error("Invalid config: ", error->message);
  }
  // `read` returns a variant holding either the record, as alternative 0, or a ReadError; once the
  // error case has raised, the record is moved out and returned.
  auto result = read(std::get<json::Json>(converted));
  if (auto* error = std::get_if<json::ReadError>(&result)) {
    value_error("Invalid config: ", error->to_string());
  }
  return std::move(std::get<0>(result));
}

// The same, after matching the arguments of a call to the one parameter `config`.
template <class Read>
auto read_config(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 Read read) {
  // `config` is the one and only parameter, matched from the call's positional or keyword
  // arguments by parse_fast_args before the object is read.
  static const char* const names[] = {"config"};
  PyObject* config = nullptr;
  parse_fast_args(function, names, 1, 1, args, nargs, kwnames, &config);
  return read_config_object(function, config, read);
}

// The prefix is empty because render_error_text already starts the text with "Render error: ".
Ref prompt_or_raise(templating::Result<std::string>&& prompt) {
  if (!prompt.ok()) value_error("", render_error_text(prompt.error()));
  return str_from(prompt.value());
}

// Read the config, render, return the prompt as str; any failure along the way leaves its
// exception set and call returns to Python with it.
PyObject* render_vrl3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call([&] {
    const auto options =
        read_config("render_vrl3", args, nargs, kwnames, request::read_render_vrl3_options);
    return prompt_or_raise(templating::render_vrl3(options)).release();
  });
}

PyObject* render_vrl4(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call([&] {
    const auto options =
        read_config("render_vrl4", args, nargs, kwnames, request::read_render_vrl4_options);
    return prompt_or_raise(templating::render_vrl4(options)).release();
  });
}

// Reads its config with the Vorrel 4 reader, so it accepts exactly render_vrl4's options; only the
// render call differs.
PyObject* render_vrl5(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call([&] {
    const auto options =
        read_config("render_vrl5", args, nargs, kwnames, request::read_render_vrl4_options);
    return prompt_or_raise(templating::render_vrl5(options)).release();
  });
}

} // namespace

// Reads a config object already in hand, skipping argument matching; `function` only names the
// caller in the TypeError text.
request::RenderVrl3Options read_vrl3_config(const char* function, PyObject* config) {
  return read_config_object(function, config, request::read_render_vrl3_options);
}

request::RenderVrl4Options read_vrl4_config(const char* function, PyObject* config) {
  return read_config_object(function, config, request::read_render_vrl4_options);
}

// Shared by prompt_or_raise and any other caller that turns a render error into the text of a
// ValueError.
std::string render_error_text(const templating::QuenloError& error) {
  return "Render error: " + error.to_string();
}

// The closing all-null entry ends the table; module_exec adds these functions after the classes,
// and their order here is their order in the module.
PyMethodDef render_functions[] = {
    {"render_vrl3", fast(render_vrl3), METH_FASTCALL | METH_KEYWORDS,
     "render_vrl3(config)\n--\n\n"
     "Render a Vorrel 3 format prompt.\n\n"
     "Args:\n"
     "    config: A dict of rendering options; every key is optional:\n"
     "        messages: list of messages (role, content, tool_calls, tool_call_id, citations).\n"
     "        dev_instruction: developer instruction, the preamble of the system turn.\n"
     "        documents: list of document dicts for grounding.\n"
     "        available_tools: list of tools (name, description, parameters).\n"
     "        safety_mode: \"none\", \"strict\" or \"contextual\".\n"
     "        citation_quality: \"on\" or \"off\"; default \"on\".\n"
     "        reasoning_type: \"enabled\" or \"disabled\".\n"
     "        skip_preamble: leave out the system preamble; default false.\n"
     "        response_prefix: text written after the final chatbot turn marker.\n"
     "        json_schema: JSON schema, as JSON text, for structured output.\n"
     "        json_mode: ask for JSON output; default false.\n"
     "        additional_template_fields: dict of extra template variables.\n"
     "        escaped_special_tokens: dict of replacements applied to user-provided text.\n"
     "        template_id: name of a built-in Jinja template; takes precedence over\n"
     "            template_jinja.\n"
     "        template: Liquid template text, used when use_jinja is false; default the\n"
     "            built-in one.\n"
     "        template_jinja: Jinja template text; empty means the default built-in one.\n"
     "        use_jinja: render with a Jinja template instead; default false.\n"
     "\n"
     "Returns:\n"
     "    The rendered prompt string.\n\n"
     "Raises:\n"
     "    TypeError: config is not a dict.\n"
     "    ValueError: \"Invalid config: \" and why, when config cannot be converted or read\n"
     "        (with the path of the failing value, such as messages[0].role); \"Render error: \"\n"
     "        and why, when rendering fails.\n"},
    {"render_vrl4", fast(render_vrl4), METH_FASTCALL | METH_KEYWORDS,
     "render_vrl4(config)\n--\n\n"
     "Render a Vorrel 4 format prompt.\n\n"
     "Args:\n"
     "    config: A dict of rendering options; every key is optional:\n"
     "        messages: list of messages (role, content, tool_calls, tool_call_id, citations).\n"
     "        dev_instruction: developer instruction.\n"
     "        platform_instruction: replaces the platform instruction of the template.\n"
     "        documents: list of document dicts for grounding.\n"
     "        available_tools: list of tools (name, description, parameters).\n"
     "        grounding: \"enabled\" or \"disabled\"; default \"enabled\".\n"
     "        reasoning_type: \"enabled\" or \"disabled\".\n"
     "        response_prefix: text written after the final chatbot turn marker.\n"
     "        json_schema: JSON schema, as JSON text, for structured output.\n"
     "        json_mode: ask for JSON output; default false.\n"
     "        additional_template_fields: dict of extra template variables.\n"
     "        escaped_special_tokens: dict of replacements applied to user-provided text.\n"
     "        template_id: name of a built-in Jinja template; takes precedence over\n"
     "            template_jinja.\n"
     "        template: Liquid template text, used when use_jinja is false; default the\n"
     "            built-in one.\n"
     "        template_jinja: Jinja template text; empty means the default built-in one.\n"
     "        use_jinja: render with a Jinja template instead; default false.\n"
     "\n"
     "Returns:\n"
     "    The rendered prompt string.\n\n"
     "Raises:\n"
     "    TypeError: config is not a dict.\n"
     "    ValueError: \"Invalid config: \" and why, when config cannot be converted or read\n"
     "        (with the path of the failing value, such as messages[0].role); \"Render error: \"\n"
     "        and why, when rendering fails.\n"},
    {"render_vrl5", fast(render_vrl5), METH_FASTCALL | METH_KEYWORDS,
     "render_vrl5(config)\n--\n\n"
     "Render a Vorrel 5 format prompt.\n\n"
     "Accepts the same configuration as render_vrl4 and differs only in the Jinja template\n"
     "used: a Vorrel 5 one (template_id \"vrl5\", \"vrl5-strict\" or \"vrl5-no-escape\", or\n"
     "template_jinja), whose tool calls are the xelt markup the vrl5 filter parses.\n\n"
     "Args:\n"
     "    config: A dict of rendering options, as for render_vrl4.\n\n"
     "Returns:\n"
     "    The rendered prompt string.\n\n"
     "Raises:\n"
     "    TypeError: config is not a dict.\n"
     "    ValueError: \"Invalid config: \" and why, when config cannot be converted or read\n"
     "        (with the path of the failing value, such as messages[0].role); \"Render error: \"\n"
     "        and why, when rendering fails.\n"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace quenlo::python
