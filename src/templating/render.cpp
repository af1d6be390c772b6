// The render entry points. Each format first makes a plan (the variable map, the engine and the
// template source) and then hands the plan to its engine; the variable functions stop after the
// plan.
#include "templating/render.h"

#include <limits>
#include <optional>

#include "liquid/liquid.h"
#include "request/builtin_templates.h"
#include "templating/jinja_env.h"
#include "templating/prepare.h"

namespace quenlo::templating {
namespace {

using json::Json;
using request::builtin_template;
using request::BuiltinTemplate;
using request::RenderVrl3Options;
using request::RenderVrl4Options;

// The name under which Liquid templates are parsed, for the place in their error messages.
constexpr std::string_view LIQUID_TEMPLATE_NAME = "chat_template.liquid";

// Every unknown template id, whatever the format, gives this validation error with the id
// appended.
QuenloError unknown_template_id(std::string_view id) {
  return QuenloError::template_validation("unknown template id: " + std::string(id));
}

// The result of planning: the variable map, the engine choice and the source. `source` borrows
// from the options or a built-in template, so a Plan must not outlive the options it was made
// from.
struct Plan {
  Json variables;
  bool use_jinja = false;
  std::string_view source; // borrows the options or a built-in template
};

// An absent string becomes JSON null, so the variable is present even when it is unset.
Json optional_string(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

// The first form of tools, messages and documents, replaced by the Jinja form when Jinja renders.
struct PreparedRequest {
  // In the Jinja path these hold the Jinja form; otherwise they hold the first form.
  Json messages, documents, tools;
};

// Steps run in a fixed order: tools, then the multipart refusal, then messages, then documents. A
// bad tool schema therefore fails before any message check. The Jinja form is built from the
// first-form messages but from the caller's tools and documents, and the first-form tools and
// documents are then discarded.
Result<PreparedRequest> prepare_request(const std::vector<request::Message>& messages,
                                        const std::vector<request::Document>& documents,
                                        const std::vector<request::Tool>& tools,
                                        const SpecialTokenMap& special_tokens, bool use_jinja,
                                        bool xelt_format, bool refuse_multipart) {
  auto prepared_tools = tools_to_template(tools);
  if (!prepared_tools) return std::move(prepared_tools).error();
  // Only top-level content items are checked; multipart can only appear at the top level anyway.
  if (refuse_multipart) {
    for (const request::Message& m : messages)
      for (const request::Content& c : m.content)
        if (c.type == request::ContentType::Multipart)
          return QuenloError::template_validation(
              "multipart content type is not supported for vorrel 3");
  }
  auto prepared_messages = messages_to_template(messages, documents, special_tokens);
  if (!prepared_messages) return std::move(prepared_messages).error();
  auto prepared_docs = docs_to_template(documents, special_tokens);
  if (!prepared_docs) return std::move(prepared_docs).error();
  if (!use_jinja)
    return PreparedRequest{std::move(prepared_messages).value(), std::move(prepared_docs).value(),
                           std::move(prepared_tools).value()};
  auto vars = get_jinja_vars(std::move(prepared_messages).value(), tools, documents, special_tokens,
                             xelt_format);
  if (!vars) return std::move(vars).error();
  return PreparedRequest{std::move(vars.value().messages), std::move(vars.value().documents),
                         std::move(vars.value().tools)};
}

Json start_variables(const Json& additional_fields) {
  // Additional fields that are not an object are ignored, and the map starts empty.
  return additional_fields.is_object() ? additional_fields : Json::object();
}

// The variables every Jinja render adds after the format's own.
void add_common_jinja_variables(Json& vars, const std::optional<request::ReasoningType>& reasoning,
                                bool json_mode, const std::optional<std::string>& json_schema) {
  vars["add_generation_prompt"] = true;
  vars["bos_token"] = "<BOS_TOKEN>";
  vars["regen_tool_call_ids"] = false;
  vars["convert_first_system_msg"] = false;
  // Copied, not moved, so "available_tools" keeps its value alongside "tools".
  Json tools = vars["available_tools"];
  vars["tools"] = std::move(tools);
  // Set only when the request states a reasoning type; Enabled gives true, any other value false.
  if (reasoning) vars["reasoning"] = *reasoning == request::ReasoningType::Enabled;
  // A schema alone also turns on the JSON response format.
  if (json_mode || json_schema) {
    Json format = Json::object();
    format["type"] = "json_object";
    if (json_schema) format["schema"] = *json_schema;
    vars["response_format"] = std::move(format);
  }
}

Result<Plan> plan_vrl3(const RenderVrl3Options& o) {
  // Format 3 never uses the xelt format and refuses multipart content.
  auto prepared = prepare_request(o.messages, o.documents, o.available_tools,
                                  o.escaped_special_tokens, o.use_jinja, false, true);
  if (!prepared) return std::move(prepared).error();
  PreparedRequest& p = prepared.value();

  Plan plan;
  // The named variables below are written after the additional fields, so they win when a key
  // appears in both.
  Json& vars = plan.variables = start_variables(o.additional_template_fields);
  vars["preamble"] = optional_string(o.dev_instruction);
  vars["messages"] = std::move(p.messages);
  vars["documents"] = std::move(p.documents);
  vars["available_tools"] = std::move(p.tools);
  vars["citation_mode"] =
      o.citation_quality ? Json(request::template_text(*o.citation_quality)) : Json(nullptr);
  vars["safety_mode"] =
      o.safety_mode ? Json(request::template_text(*o.safety_mode)) : Json(nullptr);
  if (o.reasoning_type)
    vars["reasoning_options"] = {{"enabled", *o.reasoning_type == request::ReasoningType::Enabled}};
  vars["skip_preamble"] = o.skip_preamble;
  // Comparing the optional with Disabled is false when the reasoning type is unset, so thinking is
  // skipped only when it is explicitly disabled.
  vars["skip_thinking"] = o.reasoning_type == request::ReasoningType::Disabled;
  vars["response_prefix"] = o.response_prefix.value_or("");
  vars["json_schema"] = optional_string(o.json_schema);
  vars["json_mode"] = o.json_mode;

  // The Liquid path renders the caller's template with the first form and no extra variables.
  if (!o.use_jinja) {
    plan.source = o.template_;
    return plan;
  }
  add_common_jinja_variables(vars, o.reasoning_type, o.json_mode, o.json_schema);
  // Copied, so "preamble" stays set as well.
  Json preamble = vars["preamble"];
  vars["developer_preamble"] = std::move(preamble);
  // An unset citation quality compares unequal to Off, so citations are enabled unless they are
  // explicitly turned off.
  if (o.citation_quality != request::CitationQuality::Off) vars["enable_citations"] = true;

  plan.use_jinja = true;
  // Precedence is template_id, then template_jinja, then the built-in V1. An unknown id fails even
  // when template_jinja is given.
  plan.source = o.template_jinja.empty() ? template_source(VRL3JinjaTemplates::V1)
                                         : std::string_view(o.template_jinja);
  if (o.template_id) {
    auto which = vrl3_jinja_template(*o.template_id);
    if (!which) return std::move(which).error();
    plan.source = template_source(which.value());
  }
  return plan;
}

// Format 4, and format 5 when `vrl5_source` is given: then Jinja renders that source with the
// xelt-format variables, whatever `use_jinja`, `template_jinja` and `template_id` say (the
// format-5 entry point has already chosen from them).
Result<Plan> plan_vrl4(const RenderVrl4Options& o,
                       std::optional<std::string_view> vrl5_source = std::nullopt) {
  // The format-5 source forces both Jinja and the xelt format.
  const bool use_jinja = vrl5_source || o.use_jinja;
  const bool xelt_format = vrl5_source || o.xelt_format;
  auto prepared = prepare_request(o.messages, o.documents, o.available_tools,
                                  o.escaped_special_tokens, use_jinja, xelt_format, false);
  if (!prepared) return std::move(prepared).error();
  PreparedRequest& p = prepared.value();

  Plan plan;
  Json& vars = plan.variables = start_variables(o.additional_template_fields);
  vars["developer_instruction"] = optional_string(o.dev_instruction);
  vars["platform_instruction_override"] = optional_string(o.platform_instruction);
  vars["messages"] = std::move(p.messages);
  vars["documents"] = std::move(p.documents);
  vars["available_tools"] = std::move(p.tools);
  vars["grounding"] = o.grounding ? Json(request::template_text(*o.grounding)) : Json(nullptr);
  vars["response_prefix"] = o.response_prefix.value_or("");
  vars["json_schema"] = optional_string(o.json_schema);
  vars["json_mode"] = o.json_mode;

  if (!use_jinja) {
    plan.source = o.template_;
    return plan;
  }
  add_common_jinja_variables(vars, o.reasoning_type, o.json_mode, o.json_schema);
  Json instruction = vars["developer_instruction"];
  vars["developer_preamble"] = std::move(instruction);
  // Unlike format 3, the key is always set, and it is true only when grounding is Enabled.
  vars["enable_citations"] = o.grounding == request::Grounding::Enabled;

  plan.use_jinja = true;
  if (vrl5_source) {
    plan.source = *vrl5_source;
    return plan;
  }
  plan.source = o.template_jinja.empty() ? template_source(VRL4JinjaTemplates::V1)
                                         : std::string_view(o.template_jinja);
  if (o.template_id) {
    auto which = vrl4_jinja_template(*o.template_id);
    if (!which) return std::move(which).error();
    plan.source = template_source(which.value());
  }
  return plan;
}

// The Jinja source format 5 renders, chosen before any preparation.
Result<std::string_view> vrl5_source(const RenderVrl4Options& o) {
  // A template id is looked up first and wins over everything else.
  if (o.template_id) {
    auto which = vrl5_jinja_template(*o.template_id);
    if (!which) return std::move(which).error();
    return template_source(which.value());
  }
  // Liquid is accepted only as the untouched built-in format-4 Liquid template. For example, a
  // caller's own Liquid template with use_jinja off and no Jinja source is refused.
  if (!o.use_jinja && o.template_jinja.empty() &&
      o.template_ != builtin_template(BuiltinTemplate::Vrl4Liquid))
    return QuenloError::template_validation(
        "VRL5 does not support liquid templates; use template_jinja or template_id instead");
  if (!o.template_jinja.empty()) return std::string_view(o.template_jinja);
  return template_source(VRL5JinjaTemplates::Vrl5);
}

Result<Plan> plan_vrl5(const RenderVrl4Options& o) {
  // The source is chosen first, so an invalid choice fails before any preparation of messages.
  auto source = vrl5_source(o);
  if (!source) return std::move(source).error();
  return plan_vrl4(o, source.value());
}

// The first integer of a value that the Liquid engine's 64-bit signed integers cannot hold.
const Json* wide_integer(const Json& value) {
  // Negative integers are not unsigned and are never flagged. 2^63 − 1 passes, and 2^63 is
  // returned.
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() >
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? &value
               : nullptr;
  if (value.is_array() || value.is_object()) {
    // The search is depth-first in iteration order, and the first wide value found is returned.
    for (const Json& item : value)
      if (const Json* found = wide_integer(item)) return found;
  }
  return nullptr;
}

Result<std::string> render_plan(Plan plan) {
  if (plan.use_jinja) {
    // The template is registered and rendered under the same name.
    auto env = get_jinja_env(CHAT_TEMPLATE_NAME, plan.source);
    if (auto* err = std::get_if<jinja::Error>(&env)) return std::move(*err);
    auto out = std::get<JinjaEnv>(env)->render(CHAT_TEMPLATE_NAME, plan.variables);
    if (!out.ok()) return out.error();
    return std::move(out.value());
  }
  // The Liquid engine converts values as the template reaches them; refuse up front what it could
  // not hold, so the render fails the same way whichever variables the template reads.
  if (const Json* wide = wide_integer(plan.variables))
    return liquid::Error{std::string(LIQUID_TEMPLATE_NAME), 0, 0,
                         "integer " + std::to_string(wide->get<std::uint64_t>()) +
                             " is out of range for a template value"};
  // The Liquid source is parsed on every render.
  auto parsed =
      liquid::Template::parse(std::string(LIQUID_TEMPLATE_NAME), std::string(plan.source));
  if (!parsed) return parsed.error();
  auto out = parsed.value().render(plan.variables);
  if (!out) return out.error();
  return std::move(out.value());
}

Result<Json> variables_of(Result<Plan> plan) {
  // Plan errors are returned the same way as in render.
  if (!plan) return std::move(plan).error();
  return std::move(plan.value().variables);
}

Result<std::string> render(Result<Plan> plan) {
  if (!plan) return std::move(plan).error();
  return render_plan(std::move(plan).value());
}

} // namespace

Result<VRL3JinjaTemplates> vrl3_jinja_template(std::string_view id) {
  // Each id string maps to exactly one template, and anything else is refused.
  if (id == "vrl3-v1") return VRL3JinjaTemplates::V1;
  if (id == "vrl3-v2") return VRL3JinjaTemplates::V2;
  if (id == "vrl3-v3") return VRL3JinjaTemplates::V3;
  return unknown_template_id(id);
}

Result<VRL4JinjaTemplates> vrl4_jinja_template(std::string_view id) {
  if (id == "vrl4-v1") return VRL4JinjaTemplates::V1;
  if (id == "vrl4-v2") return VRL4JinjaTemplates::V2;
  // Both spellings select the same template.
  if (id == "vrl4-hf" || id == "vrl4_hf") return VRL4JinjaTemplates::Hf;
  return unknown_template_id(id);
}

Result<VRL5JinjaTemplates> vrl5_jinja_template(std::string_view id) {
  if (id == "vrl5") return VRL5JinjaTemplates::Vrl5;
  if (id == "vrl5-strict") return VRL5JinjaTemplates::Strict;
  if (id == "vrl5-no-escape") return VRL5JinjaTemplates::NoEscape;
  return unknown_template_id(id);
}

std::string_view template_source(VRL3JinjaTemplates which) {
  switch (which) {
  // V1 leaves the switch and is served by the default below, as is any value the switch does not
  // name.
  case VRL3JinjaTemplates::V1:
    break;
  case VRL3JinjaTemplates::V2:
    return builtin_template(BuiltinTemplate::Vrl3V2);
  case VRL3JinjaTemplates::V3:
    return builtin_template(BuiltinTemplate::Vrl3V3);
  }
  return builtin_template(BuiltinTemplate::Vrl3V1);
}

std::string_view template_source(VRL4JinjaTemplates which) {
  switch (which) {
  // V1 leaves the switch and is served by the default below, as is any value the switch does not
  // name.
  case VRL4JinjaTemplates::V1:
    break;
  case VRL4JinjaTemplates::V2:
    return builtin_template(BuiltinTemplate::Vrl4V2);
  case VRL4JinjaTemplates::Hf:
    return builtin_template(BuiltinTemplate::Vrl4Hf);
  }
  return builtin_template(BuiltinTemplate::Vrl4V1);
}

std::string_view template_source(VRL5JinjaTemplates which) {
  switch (which) {
  // Vrl5 leaves the switch and is served by the default below, as is any value the switch does not
  // name.
  case VRL5JinjaTemplates::Vrl5:
    break;
  case VRL5JinjaTemplates::Strict:
    return builtin_template(BuiltinTemplate::Vrl5Strict);
  case VRL5JinjaTemplates::NoEscape:
    return builtin_template(BuiltinTemplate::Vrl5NoEscape);
  }
  return builtin_template(BuiltinTemplate::Vrl5);
}

Result<std::string> render_vrl3(const RenderVrl3Options& options) {
  // Render and variables entry points share the same plan functions, so they validate identically.
  return render(plan_vrl3(options));
}
Result<std::string> render_vrl4(const RenderVrl4Options& options) {
  return render(plan_vrl4(options));
}
// Format 5 takes the format-4 options and chooses its own source from them.
Result<std::string> render_vrl5(const RenderVrl4Options& options) {
  return render(plan_vrl5(options));
}

// Returns the variable map without rendering, so tests can inspect what a template would receive.
Result<Json> vrl3_template_variables(const RenderVrl3Options& options) {
  return variables_of(plan_vrl3(options));
}
Result<Json> vrl4_template_variables(const RenderVrl4Options& options) {
  return variables_of(plan_vrl4(options));
}
Result<Json> vrl5_template_variables(const RenderVrl4Options& options) {
  return variables_of(plan_vrl5(options));
}

} // namespace quenlo::templating
