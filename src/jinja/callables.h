// The signatures of filters, tests and global functions: plain functions for the built-in tables,
// std::function for what an environment's owner registers, and the table entry that names one.
#pragma once

#include <functional>
#include <string_view>

#include "jinja/value.h"

namespace quenlo::jinja {

class Context;

using FilterFunction = Value(Context&, const Value& input, CallArgs& args);
using TestFunction = bool(Context&, const Value& input, CallArgs& args);
using GlobalFunction = Value(Context&, CallArgs& args);

using FilterFn = std::function<FilterFunction>;
using TestFn = std::function<TestFunction>;
using FunctionFn = std::function<GlobalFunction>;

template <class F> struct NamedFunction {
  std::string_view name;
  F* fn;
};

} // namespace quenlo::jinja
