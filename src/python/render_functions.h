// The module functions render_vrl3, render_vrl4 and render_vrl5.
#pragma once

#include "python/support.h"

#include <string>

#include "request/types.h"
#include "templating/error.h"

namespace quenlo::python {

// The method table holding the three render functions in module order (null-terminated). Function
// objects keep a pointer to their entry, so it lives as long as the process.
extern PyMethodDef render_functions[];

// Steps 1 to 3 of the render functions for one `config` object, shared with the batch calls:
// TypeError naming "config" when it is not a dict, ValueError "Invalid config: ..." when it
// cannot be converted or read.
request::RenderVrl3Options read_vrl3_config(const char* function, PyObject* config);
request::RenderVrl4Options read_vrl4_config(const char* function, PyObject* config);

// The text of the ValueError a failed render raises: "Render error: " and the error's text.
std::string render_error_text(const templating::QuenloError& error);

} // namespace quenlo::python
