// The methods of strings, lists and dicts (`text.strip()`, `items.append(x)`, `d.get(k)`): one
// table per receiver type serves method lookup, the call and the sandbox's mutation check.
#pragma once

#include <optional>
#include <string_view>

#include "jinja/value.h"

namespace quenlo::jinja {

class Context;

using MethodFunction = Value(Context&, const Value& self, std::string_view name, CallArgs& args);

struct Method {
  std::string_view name;
  MethodFunction* fn;
  bool mutates; // refused by a sandbox, and on values borrowed from the render variables
};

// The method `name` of a string, list, tuple or dict, or null when it has none.
const Method* find_method(const Value& v, std::string_view name);

// What a sandbox gives for `obj.name` when it hides that attribute (Python's special "__x__"
// attributes, attributes of objects starting with "_", methods that mutate): an undefined value
// that fails with the sandbox's words when used. Null for attributes it lets through.
std::optional<Value> sandbox_refusal(const Value& obj, std::string_view name);

} // namespace quenlo::jinja
