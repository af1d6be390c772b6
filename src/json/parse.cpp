// Depth-bounded JSON reading: nlohmann's event parser (which loops rather than recurses) feeding a
// value builder that counts open containers.
#include "json/parse.h"

#include <string>
#include <vector>

namespace quenlo::json {
namespace {

// Drops nlohmann's "[json.exception.parse_error.101] " tag: callers see the message itself.
std::string untagged(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

class Builder {
public:
  Builder(Json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Json::binary_t&) { return false; } // not produced when reading JSON text

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // ordered_map's operator[] finds an existing key, so a repeated key keeps its first place.
    slot_ = &stack_.back()->operator[](std::move(k));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = untagged(e);
    return false;
  }

  const std::string& error() const { return error_; }

private:
  template <class V> Json* place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }
  template <class V> bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(Json container) {
    if (stack_.size() >= max_depth_) {
      error_ = "nesting exceeds " + std::to_string(max_depth_) + " levels";
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::size_t max_depth_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::string error_;
};

} // namespace

std::optional<JsonError> parse_json(std::string_view text, Json& out, std::size_t max_depth) {
  Json value;
  Builder builder(value, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    // Only for failures the event interface does not route through parse_error.
    return JsonError{untagged(e)};
  }
  if (!ok) return JsonError{builder.error().empty() ? "invalid JSON" : builder.error()};
  out = std::move(value);
  return std::nullopt;
}

} // namespace quenlo::json
