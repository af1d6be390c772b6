// The module function parse_vision_generation: a vision generation as the dict of its serialised
// form, or ValueError with the parse error's text.
#include "python/vision_function.h"

#include <stdexcept>
#include <string>

#include "parsing/vision.h"

namespace quenlo::python {

namespace {

using parsing::VisionElement;
using parsing::VisionGeneration;
using parsing::VisionSegment;

void set_item(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) != 0) throw PythonError{};
}

Ref int_from_i32(std::int32_t value) {
  return check(PyLong_FromLong(value));
}

Ref element_dict(const VisionElement& element) {
  Ref dict = check(PyDict_New());
  set_item(dict.get(), "type", str_from(element.type));
  if (element.bbox) {
    Ref bbox = check(PyDict_New());
    set_item(bbox.get(), "top_left_x", int_from_i32(element.bbox->top_left_x));
    set_item(bbox.get(), "top_left_y", int_from_i32(element.bbox->top_left_y));
    set_item(bbox.get(), "bottom_right_x", int_from_i32(element.bbox->bottom_right_x));
    set_item(bbox.get(), "bottom_right_y", int_from_i32(element.bbox->bottom_right_y));
    set_item(dict.get(), "bbox", std::move(bbox));
  }
  if (element.description) set_item(dict.get(), "description", str_from(*element.description));
  if (element.title) set_item(dict.get(), "title", str_from(*element.title));
  if (element.html) set_item(dict.get(), "html", str_from(*element.html));
  if (element.truncated) set_item(dict.get(), "truncated", Ref::borrow(Py_True));
  return dict;
}

Ref segment_dict(const VisionSegment& segment) {
  Ref dict = check(PyDict_New());
  if (segment.kind == VisionSegment::Kind::Text) {
    set_item(dict.get(), "type", str_from("text"));
    set_item(dict.get(), "text", str_from(segment.text));
  } else {
    set_item(dict.get(), "type", str_from("element"));
    set_item(dict.get(), "element", element_dict(segment.element));
  }
  return dict;
}

Ref generation_dict(const VisionGeneration& generation) {
  Ref segments = check(PyList_New(static_cast<Py_ssize_t>(generation.segments.size())));
  for (std::size_t i = 0; i < generation.segments.size(); ++i)
    PyList_SET_ITEM(segments.get(), static_cast<Py_ssize_t>(i),
                    segment_dict(generation.segments[i]).release());
  Ref dict = check(PyDict_New());
  set_item(dict.get(), "segments", std::move(segments));
  return dict;
}

PyObject* parse_vision_generation(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return call([&] {
    static const char* const names[] = {"text"};
    PyObject* text = nullptr;
    parse_fast_args("parse_vision_generation", names, 1, 1, args, nargs, kwnames, &text);
    parsing::VisionResult result =
        parsing::parse_vision_generation(to_str("parse_vision_generation", "text", text));
    if (!result.ok()) {
      std::string message = result.error ? result.error->to_string() : std::string();
      if (message.empty()) throw std::runtime_error("vision parse failed without an error");
      PyErr_SetObject(PyExc_ValueError, str_from(message).get());
      throw PythonError{};
    }
    return generation_dict(*result.generation).release();
  });
}

} // namespace

PyMethodDef vision_functions[] = {
    {"parse_vision_generation", fast(parse_vision_generation), METH_FASTCALL | METH_KEYWORDS,
     "parse_vision_generation(text)\n--\n\n"
     "Parse a complete parse-model generation with interleaved `[visual_element]` blocks.\n\n"
     "Unary only \xe2\x80\x94 pass the full generation text.\n\n"
     "Returns a dict with one key, `segments`: the text runs and elements in the order they\n"
     "stand in the text. A text segment is {\"type\": \"text\", \"text\": str}; an element\n"
     "segment is {\"type\": \"element\", \"element\": dict}, the element dict holding \"type\"\n"
     "and, when present, \"bbox\" (a dict of four int: top_left_x, top_left_y,\n"
     "bottom_right_x, bottom_right_y), \"description\", \"title\" and \"html\".\n\n"
     "Raises ValueError on unclosed `[visual_element]` tags or invalid `bbox` fields."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace quenlo::python
