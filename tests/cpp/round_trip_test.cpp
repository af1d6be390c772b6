// Renderer and filter agree. Generated conversations end with a chatbot turn (tool calls with
// nested arguments, or thinking and an answer with citations); each is rendered with a built-in
// template, the chatbot turn is cut from the prompt exactly as the template wrote it and fed, a
// few characters at a time, to the filter configuration that reads that template's markup, made
// with the history of the same messages and documents. Tool calls (ids as renumbered in the
// prompt, names, arguments as JSON values), citations (spans, sources and document ids),
// reasoning and text must come back.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parsing/filter.h"
#include "parsing/options.h"
#include "request/ids.h"
#include "request/reader.h"
#include "templating/render.h"

namespace quenlo {
namespace {

using json::Json;

// The prompt ends with this opening for the turn to be generated, so chatbot_turn takes the last
// occurrence as that opening and the one before it as the start of the turn under test.
constexpr std::string_view START = "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>";
constexpr std::string_view END = "<|END_OF_TURN_TOKEN|>";

// The format (3, 4 or 5) picks the request reader and renderer in render. When jinja is set, the
// id is also passed as the template id. The options configure the filter that must read back what
// that template wrote.
struct Target {
  const char* id;
  int format;
  bool jinja;
  parsing::FilterOptions options;
};

// Each format has several templates sharing one filter preset. The three format 5 entries share a
// renderer but differ in filter options: the last two turn nested XML off, and the last also turns
// XML text decoding on.
std::vector<Target> targets() {
  parsing::FilterOptions vrl3, vrl4, vrl5, no_escape, strict;
  vrl3.vrl3();
  vrl4.vrl4();
  vrl5.vrl5();
  no_escape.vrl5().with_xelt_nested_xml(false);
  strict.vrl5().with_xelt_nested_xml(false).with_xelt_decode_xml_text(true);
  return {
      {"vrl3-liquid", 3, false, vrl3},  {"vrl3-v1", 3, true, vrl3},
      {"vrl3-v2", 3, true, vrl3},       {"vrl3-v3", 3, true, vrl3},
      {"vrl4-liquid", 4, false, vrl4},  {"vrl4-v1", 4, true, vrl4},
      {"vrl4-v2", 4, true, vrl4},       {"vrl4-hf", 4, true, vrl4},
      {"vrl5", 5, true, vrl5},          {"vrl5-no-escape", 5, true, no_escape},
      {"vrl5-strict", 5, true, strict},
  };
}

// Text safe in every format: no special tokens, citation tags or closing tags of the xelt
// elements (a past turn's text is not escaped against the markup that frames it, by design).
const std::vector<std::string> WORDS = {
    "the", "report", "grew",       "naïve",       "数据",      "东京",        "🙂",
    "x,y", "a:b",    "say \"hi\"", "back\\slash", "tab\there", "line\nbreak", "<b>bold</b>",
    "R&D", "&amp;",  "{{ x }}",    "'q'",         "a<b",       "c>d",
};
// The names contain a quote, angle brackets, an ampersand and non-ASCII characters, so that the
// name checks in the test depend on how each format escapes names.
const std::vector<std::string> TOOL_NAMES = {"search", "fetch", "odd\"name", "a<b>&c", "日本"};

class Generator {
public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Uniform in [0, n - 1]. n must be nonzero, since with n = 0 the upper bound n - 1 wraps around.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  // The word count is uniform in [low, high]; for example, words(2, 6) gives two to six words
  // joined by single spaces. words(0, 3) may return an empty string.
  std::string words(std::size_t low, std::size_t high) {
    std::string out;
    for (std::size_t i = 0, n = low + below(high - low + 1); i < n; ++i) {
      if (i) out += ' ';
      out += WORDS[below(WORDS.size())];
    }
    return out;
  }

  // Below depth 3 all seven kinds are possible, including arrays and objects. From depth 3 on,
  // only the four scalar cases are drawn, so the recursion stops. Called with depth 0, containers
  // can appear at depths 0, 1 and 2.
  Json value(int depth) {
    switch (below(depth < 3 ? 7 : 4)) {
    case 0:
      return words(0, 3);
    case 1:
      // The last value exceeds the 32-bit range, so integer width is exercised.
      return std::vector<Json>{3, -7, 42, 1099511627776}[below(4)];
    case 2:
      return chance(0.5);
    case 3:
      return nullptr;
    case 4:
      // Each of these values is exactly representable as a binary double, so parsing its printed
      // form gives an equal value.
      return std::vector<double>{1.0, 2.5, -0.125, 3.25e10}[below(4)];
    case 5: {
      Json list = Json::array();
      for (std::size_t i = 0, n = below(4); i < n; ++i)
        list.push_back(value(depth + 1));
      return list;
    }
    default: {
      Json map = Json::object();
      for (std::size_t i = 0, n = below(4); i < n; ++i)
        map[std::string(std::vector<const char*>{"q", "n", "opt", "k y", "ü"}[below(5)]) +
            std::to_string(i)] = value(depth + 1);
      return map;
    }
    }
  }

private:
  std::mt19937 rng_;
};

struct Conversation {
  Json config;
  bool ends_with_calls = false;
  Json final_calls = Json::array();        // the calls of the last turn, as given
  // One entry per final call: the string form of the call's position among all tool calls,
  // counting the top-level documents as position 0 when there are any.
  std::vector<std::string> call_positions; // their expected ids in the prompt
  std::string answer, thinking;
  // These carry document ids as well as indices; the conversation's citations give only indices,
  // so the filter must recover the ids from the history.
  std::vector<parsing::FilterCitation> citations; // with the expected document ids
};

// Gives "" when the id is missing or is not a string, so a result without an id still takes up its
// slot.
std::string document_id_of(const Json& doc) {
  auto it = doc.find("id");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// A conversation and, kept beside it independently of the library, the id table it implies.
Conversation conversation(Generator& g, int format, bool ends_with_calls) {
  Conversation c;
  c.ends_with_calls = ends_with_calls;
  Json messages = Json::array();
  Json documents = Json::array();
  // Row p lines up with call position p. Row 0 holds the top-level documents when there are any,
  // then each earlier tool call adds one row in order. For example, documents plus two earlier
  // calls give three rows.
  std::vector<std::vector<std::string>> rows; // row p: the document id behind each result
  for (std::size_t i = 0, n = g.below(3); i < n; ++i) {
    Json doc = {{"title", g.words(1, 2)}, {"snippet", g.words(2, 6)}};
    // About a fifth of the documents get no id, and their slot in the row is "".
    if (g.chance(0.8)) doc["id"] = "top-" + std::to_string(i);
    documents.push_back(doc);
  }
  if (!documents.empty()) {
    rows.emplace_back();
    for (const Json& d : documents)
      rows.back().push_back(document_id_of(d));
  }
  if (g.chance(0.5))
    messages.push_back(
        {{"role", "system"}, {"content", {{{"type", "text"}, {"text", g.words(1, 4)}}}}});
  std::size_t call_number = 0;
  for (std::size_t turn = 0, turns = 1 + g.below(3); turn < turns; ++turn) {
    messages.push_back(
        {{"role", "user"}, {"content", {{{"type", "text"}, {"text", g.words(1, 6)}}}}});
    if (g.chance(0.6)) {
      Json calls = Json::array();
      for (std::size_t i = 0, n = 1 + g.below(2); i < n; ++i) {
        // The counter runs across all turns, so every earlier call id is unique.
        std::string id = "call_" + std::to_string(call_number++);
        calls.push_back({{"id", id},
                         {"name", TOOL_NAMES[g.below(TOOL_NAMES.size())]},
                         {"parameters", Json{{"q", g.words(1, 2)}}.dump()}});
      }
      messages.push_back({{"role", "chatbot"},
                          {"content", {{{"type", "text"}, {"text", "plan"}}}},
                          {"tool_calls", calls}});
      // Rows are appended in the same order as the tool messages, which keeps row indices equal to
      // call positions.
      for (const Json& call : calls) {
        rows.emplace_back();
        Json content = Json::array();
        for (std::size_t k = 0, n = 1 + g.below(3); k < n; ++k) {
          if (g.chance(0.6)) {
            Json doc = {{"snippet", g.words(1, 5)}};
            if (g.chance(0.8))
              doc["id"] = call["id"].get<std::string>() + "-doc" + std::to_string(k);
            content.push_back({{"type", "document"}, {"document", doc}});
            rows.back().push_back(document_id_of(doc));
          } else {
            content.push_back({{"type", "text"}, {"text", g.words(1, 5)}});
            // Text results still take a slot with an empty id, so result indices stay aligned with
            // the row.
            rows.back().push_back("");
          }
        }
        messages.push_back({{"role", "tool"}, {"tool_call_id", call["id"]}, {"content", content}});
      }
    }
    messages.push_back(
        {{"role", "chatbot"}, {"content", {{{"type", "text"}, {"text", g.words(2, 6)}}}}});
  }
  if (ends_with_calls) {
    for (std::size_t i = 0, n = 1 + g.below(3); i < n; ++i) {
      Json args = Json::object();
      // Each key is included with probability one half, so the arguments may be an empty object.
      for (const char* key : {"q", "n", "opt", "tags", "ü"})
        if (g.chance(0.5)) args[key] = g.value(0);
      c.final_calls.push_back({{"id", "final_" + std::to_string(i)},
                               {"name", TOOL_NAMES[g.below(TOOL_NAMES.size())]},
                               {"parameters", args.dump(-1, ' ', g.chance(0.5))}});
      // Final calls follow every earlier position: with three rows, the final calls are expected
      // as "3", "4" and so on.
      c.call_positions.push_back(std::to_string(rows.size() + i));
    }
    Json content = Json::array();
    if (g.chance(0.7)) content.push_back({{"type", "text"}, {"text", "plan " + g.words(1, 3)}});
    messages.push_back({{"role", "chatbot"}, {"content", content}, {"tool_calls", c.final_calls}});
  } else {
    c.answer = "Answer: " + g.words(4, 10) + ".";
    c.thinking = "Thinking " + g.words(1, 5);
    // Citation positions count characters; the answer's characters are found by their UTF-8
    // lead bytes.
    std::vector<std::size_t> starts;
    // Byte offset of each character, found by skipping UTF-8 continuation bytes. For "aé", starts
    // becomes {0, 1}, then the end sentinel gives {0, 1, 3} and two characters.
    for (std::size_t i = 0; i < c.answer.size(); ++i)
      if ((static_cast<unsigned char>(c.answer[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(c.answer.size());
    const std::size_t chars = starts.size() - 1;
    std::vector<std::size_t> cited;
    // Only positions with at least one result can serve as citation sources.
    for (std::size_t p = 0; p < rows.size(); ++p)
      if (!rows[p].empty()) cited.push_back(p);
    Json citations = Json::array();
    std::size_t at = 0;
    // At most three citations are made, in increasing order. Each needs at least two characters
    // left after at, and at least one citable position.
    for (std::size_t n = g.below(4); n > 0 && at + 2 < chars && !cited.empty(); --n) {
      parsing::FilterCitation citation;
      // The start is drawn from [at, chars - 2], leaving room for at least one character.
      citation.start_index = at + g.below(chars - at - 1);
      // The span is 1 to 10 characters and never runs past chars, because below(m) is at most m -
      // 1. For example, with start 5 and chars 8, end is 6, 7 or 8.
      citation.end_index = citation.start_index + 1 +
                           g.below(std::min<std::size_t>(10, chars - citation.start_index));
      // Character indices are converted to byte offsets through starts, so the text matches the
      // answer's exact bytes.
      citation.text = c.answer.substr(starts[citation.start_index],
                                      starts[citation.end_index] - starts[citation.start_index]);
      Json sources = Json::array();
      std::size_t first = g.below(cited.size());
      // Takes one or two consecutive cited positions, beginning at a random one.
      for (std::size_t s = first; s < cited.size() && s < first + 2; ++s) {
        const auto& row = rows[cited[s]];
        parsing::Source source;
        source.tool_call_index = cited[s];
        for (std::size_t r = 0; r < row.size(); ++r) {
          // Each result is picked with probability one half. If none was picked, the last result
          // is forced in, so every source names at least one result.
          if (g.chance(0.5) || (r + 1 == row.size() && source.tool_result_indices.empty())) {
            source.tool_result_indices.push_back(r);
            source.document_ids.push_back(row[r]);
          }
        }
        sources.push_back({{"tool_call_index", source.tool_call_index},
                           {"tool_result_indices", source.tool_result_indices}});
        citation.sources.push_back(source);
      }
      citations.push_back({{"start_index", citation.start_index},
                           {"end_index", citation.end_index},
                           {"text", citation.text},
                           {"sources", sources},
                           {"is_thinking", false}});
      c.citations.push_back(citation);
      // The next citation begins at least one character after this one ends (end 5 gives at 6), so
      // spans never touch.
      at = citation.end_index + 1;
    }
    messages.push_back({{"role", "chatbot"},
                        {"content",
                         {{{"type", "thinking"}, {"thinking", c.thinking}},
                          {{"type", "text"}, {"text", c.answer}}}},
                        {"citations", citations}});
  }
  c.config = {{"messages", messages}, {"documents", documents}};
  c.config["available_tools"] = Json::array(
      {{{"name", "search"}, {"description", "Searches."}, {"parameters", {{"type", "object"}}}}});
  if (g.chance(0.3)) c.config["reasoning_type"] = "enabled";
  // Grounding is turned off only for formats other than 3.
  if (format != 3 && g.chance(0.3)) c.config["grounding"] = "disabled";
  return c;
}

// Failures come back as text rather than exceptions. Such text contains no turn marker, so
// chatbot_turn returns empty and the test's assertion prints the message.
std::string render(const Target& target, Json config) {
  if (target.jinja) {
    config["use_jinja"] = true;
    config["template_id"] = target.id;
  }
  templating::Result<std::string> prompt = std::string();
  if (target.format == 3) {
    auto options = request::read_render_vrl3_options(config);
    if (auto* err = std::get_if<json::ReadError>(&options))
      return "read error: " + err->to_string();
    prompt = templating::render_vrl3(std::get<0>(options));
  } else {
    auto options = request::read_render_vrl4_options(config);
    if (auto* err = std::get_if<json::ReadError>(&options))
      return "read error: " + err->to_string();
    prompt = target.format == 4 ? templating::render_vrl4(std::get<0>(options))
                                : templating::render_vrl5(std::get<0>(options));
  }
  return prompt ? prompt.value() : "render error: " + prompt.error().to_string();
}

// The last chatbot turn before the opening of the next one (which every prompt ends with).
std::string chatbot_turn(const std::string& prompt) {
  std::size_t generation = prompt.rfind(START);
  // A marker at offset 0 has no earlier turn before it, and the check also keeps generation - 1
  // from wrapping.
  if (generation == std::string::npos || generation == 0) return {};
  std::size_t start = prompt.rfind(START, generation - 1);
  if (start == std::string::npos) return {};
  start += START.size();
  // If no end marker follows, find returns npos and substr takes the rest of the prompt.
  return prompt.substr(start, prompt.find(END, start) - start);
}

struct Parsed {
  std::string content, reasoning;
  std::vector<parsing::FilterCitation> citations;
  std::vector<parsing::AccumulatedToolCall> calls;
};

Parsed feed(parsing::FilterImpl& filter, const std::string& text, Generator& g) {
  Parsed out;
  // Tool calls arrive as fragments keyed by index; each fragment's id, name and arguments are
  // appended to the call at that index, growing the list when a new index appears.
  auto take = [&](const parsing::FilterAggregatedResult& r) {
    if (r.content) out.content += *r.content;
    if (r.reasoning) out.reasoning += *r.reasoning;
    out.citations.insert(out.citations.end(), r.citations.begin(), r.citations.end());
    for (const auto& call : r.tool_calls) {
      if (call.index >= out.calls.size()) out.calls.resize(call.index + 1);
      out.calls[call.index].id += call.id;
      out.calls[call.index].name += call.name;
      out.calls[call.index].arguments += call.arguments;
    }
  };
  // Tokens of one to five characters, never splitting a character.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    // Takes one to five characters. The inner loop steps over continuation bytes, so a token never
    // splits a multi-byte character.
    for (std::size_t n = 1 + g.below(5); n > 0 && end < text.size(); --n) {
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        ++end;
    }
    take(filter.write_decoded(std::string_view(text).substr(at, end - at)));
    at = end;
  }
  // Releases whatever the filter still holds back at the end of the input, such as text that might
  // have begun a tag.
  take(filter.flush_partials());
  return out;
}

TEST(RoundTrip, PastChatbotTurnComesBackThroughTheFilter) {
  for (const Target& target : targets()) {
    for (unsigned n = 0; n < 30; ++n) {
      // The seed depends only on n and the format, so templates of the same format are tested on
      // identical conversations.
      Generator g(n * 7919u + static_cast<unsigned>(target.format));
      // Even runs end with tool calls and odd runs with an answer.
      Conversation c = conversation(g, target.format, n % 2 == 0);
      const std::string prompt = render(target, c.config);
      const std::string turn = chatbot_turn(prompt);
      SCOPED_TRACE(std::string(target.id) + " conversation " + std::to_string(n) + ": " + turn);
      ASSERT_FALSE(turn.empty()) << prompt;

      auto messages = request::read_messages(c.config["messages"]);
      auto documents = request::read_documents(c.config["documents"]);
      ASSERT_EQ(messages.index(), 0u);
      ASSERT_EQ(documents.index(), 0u);
      // The filter gets the history of the same messages and documents, which it needs to turn
      // citation positions into document ids.
      auto filter = parsing::new_filter(request::with_message_history(
          target.options, std::get<0>(messages), std::get<0>(documents)));
      Parsed parsed = feed(filter, turn, g);

      if (c.ends_with_calls) {
        ASSERT_EQ(parsed.calls.size(), c.final_calls.size());
        for (std::size_t i = 0; i < parsed.calls.size(); ++i) {
          const Json& given = c.final_calls[i];
          // The expected id is the call's position in the prompt, not the id given in the
          // conversation.
          EXPECT_EQ(parsed.calls[i].id, c.call_positions[i]);
          // Formats 3 and 4 hand names back as written inside the JSON string (their action
          // parser does not decode escapes, by design); format 5 decodes the attribute.
          const std::string name = given["name"];
          // Dumping the name gives it as a quoted JSON string; stripping the quotes leaves the
          // escaped form. For example, odd"name becomes odd\"name.
          const std::string escaped = Json(name).dump();
          EXPECT_EQ(parsed.calls[i].name,
                    target.format == 5 ? name : escaped.substr(1, escaped.size() - 2));
          // Arguments are compared as parsed JSON, so spacing and escape choices do not matter.
          EXPECT_EQ(Json::parse(parsed.calls[i].arguments),
                    Json::parse(given["parameters"].get<std::string>()));
        }
        // A turn that ends with calls must yield no content text, including any "plan" text in
        // that turn.
        EXPECT_EQ(parsed.content, "");
      } else {
        EXPECT_EQ(parsed.content, c.answer);
        EXPECT_EQ(parsed.reasoning, c.thinking);
        EXPECT_EQ(parsed.citations, c.citations);
      }
    }
  }
}

} // namespace
} // namespace quenlo
