// The render entry points: a configuration in, the prompt text (or a QuenloError) out.
//
// Each render prepares the request (prepare.h), builds one map of template variables, chooses the
// template (a built-in one or the caller's) and renders it with the Liquid or the Jinja engine.
// The engine objects are built inside the call and dropped at its end; nothing is cached, so
// every function here may run on any number of threads at once.
//
// Format 5 shares the format-4 configuration and path; it always renders through Jinja with a
// format-5 template, and its templates write tool calls as the xelt markup the filter parses.
#pragma once

#include <string>
#include <string_view>

#include "request/types.h"
#include "templating/error.h"
#include "json/json.h"

namespace quenlo::templating {

// Built-in Jinja templates that `template_id` selects, per format. Ids are exact and
// case-sensitive; any other id fails with "unknown template id: " and the id.
enum class VRL3JinjaTemplates : unsigned char { V1, V2, V3 }; // "vrl3-v1", "vrl3-v2", "vrl3-v3"
enum class VRL4JinjaTemplates : unsigned char {
  V1,
  V2,
  Hf
}; // "vrl4-v1", "vrl4-v2", "vrl4-hf" or "vrl4_hf"
enum class VRL5JinjaTemplates : unsigned char {
  Vrl5,
  Strict,
  NoEscape
}; // "vrl5", "vrl5-strict", "vrl5-no-escape"

Result<VRL3JinjaTemplates> vrl3_jinja_template(std::string_view id);
Result<VRL4JinjaTemplates> vrl4_jinja_template(std::string_view id);
Result<VRL5JinjaTemplates> vrl5_jinja_template(std::string_view id);

std::string_view template_source(VRL3JinjaTemplates which);
std::string_view template_source(VRL4JinjaTemplates which);
std::string_view template_source(VRL5JinjaTemplates which);

Result<std::string> render_vrl3(const request::RenderVrl3Options& options);
Result<std::string> render_vrl4(const request::RenderVrl4Options& options);
Result<std::string> render_vrl5(const request::RenderVrl4Options& options);

// The variable map the render of the same options hands its engine, keys in order, after the
// same checks (so it fails where the render would, short of the engine's own errors). For
// template authors: `quenlo render --vars` prints it.
Result<json::Json> vrl3_template_variables(const request::RenderVrl3Options& options);
Result<json::Json> vrl4_template_variables(const request::RenderVrl4Options& options);
Result<json::Json> vrl5_template_variables(const request::RenderVrl4Options& options);

} // namespace quenlo::templating
