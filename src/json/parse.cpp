// An event-driven JSON parse that builds an ordered value while it can still see every key, so
// repeated keys, out-of-range integers and excessive nesting are caught with the path where they
// occur.
#include "json/parse.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "text/utf8.h"

namespace quenlo::json {

namespace {

// Objects up to this many keys are checked for a repeated key by a scan; larger ones keep a set.
constexpr std::size_t SCAN_LIMIT = 16;

class Builder final : public nlohmann::json_sax<Json> {
public:
  Json root;
  std::optional<ReadError> error;

  bool null() override { return place(Json()); }
  bool boolean(bool value) override { return place(Json(value)); }
  bool number_integer(number_integer_t value) override { return place(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return place(Json(value)); }
  bool number_float(number_float_t value, const string_t& literal) override {
    // The lexer reads an integer literal that overflows 64 bits as a float.
    if (literal.find_first_of(".eE") == string_t::npos) {
      return fail(std::string(NUMBER_OUT_OF_RANGE), true);
    }
    return place(Json(value));
  }
  bool string(string_t& value) override { return place(Json(std::move(value))); }
  bool binary(binary_t&) override { return fail("unexpected binary value", true); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    Frame& frame = frames_.back();
    auto& object = frame.value->get_ref<Json::object_t&>();
    if (is_duplicate(frame, object, key)) return fail(duplicate_field_message(key), false);
    // Appending to the underlying vector keeps this linear: the ordered map's own insertion
    // searches for the key again.
    object.emplace_back(std::move(key), Json());
    if (frame.keys) frame.keys->insert(object.back().first);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // A number literal too large for a double: the same failure as an integer beyond 64 bits.
    if (ex.id == 406) return fail(std::string(NUMBER_OUT_OF_RANGE), true);
    // "[json.exception.parse_error.101] parse error at line 1, column 4: ..." without the
    // library's tag; the text may quote invalid input bytes, which are replaced.
    std::string_view what = ex.what();
    if (auto tag_end = what.find("] ");
        what.starts_with("[json.exception.") && tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    error = ReadError{{}, text::decode_lossy(what)};
    return false;
  }

private:
  struct Frame {
    Json* value;
    std::unique_ptr<std::unordered_set<std::string>> keys; // only for large objects
  };

  // Where the next value goes: the root, the end of the open array, or the slot of the last key.
  Json* slot() {
    if (frames_.empty()) return &root;
    Json& container = *frames_.back().value;
    if (container.is_array()) {
      auto& array = container.get_ref<Json::array_t&>();
      array.emplace_back();
      return &array.back();
    }
    return &container.get_ref<Json::object_t&>().back().second;
  }

  bool place(Json&& value) {
    *slot() = std::move(value);
    return true;
  }

  bool open(Json&& container) {
    if (frames_.size() >= MAX_JSON_DEPTH) {
      return fail(nesting_message(), true);
    }
    Json* value = slot();
    *value = std::move(container);
    frames_.push_back(Frame{value, nullptr});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  static bool is_duplicate(Frame& frame, const Json::object_t& object, const std::string& key) {
    if (frame.keys) return frame.keys->contains(key);
    for (const auto& entry : object) {
      if (entry.first == key) return true;
    }
    if (object.size() >= SCAN_LIMIT) {
      frame.keys = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& entry : object)
        frame.keys->insert(entry.first);
    }
    return false;
  }

  // `pending`: the failing value is the next one of the innermost container (not yet placed)
  // rather than that container itself.
  bool fail(std::string message, bool pending) {
    std::vector<PathSegment> path;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      const bool last = i + 1 == frames_.size();
      if (last && !pending) break;
      const Json& container = *frames_[i].value;
      if (container.is_array()) {
        const std::size_t size = container.size();
        path.push_back({PathSegment::Kind::Index, last ? size : size - 1, {}});
      } else if (!container.empty()) {
        path.push_back(
            {PathSegment::Kind::Key, 0, container.get_ref<const Json::object_t&>().back().first});
      }
    }
    error = ReadError{format_path(path), std::move(message)};
    return false;
  }

  std::vector<Frame> frames_;
};

} // namespace

ReadResult<Json> parse_json(std::string_view text) {
  Builder builder;
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok || builder.error) {
    if (builder.error) return std::move(*builder.error);
    return ReadError{{}, "invalid JSON"};
  }
  return std::move(builder.root);
}

} // namespace quenlo::json
