// `quenlo demo`: renders a short format-4 prompt, then streams a sample reply to it through a
// filter given the same history, token by token, and shows what a caller receives as it arrives:
// reasoning, answer text and citations with their document ids, then tool calls.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.h"
#include "parsing/filter.h"
#include "request/ids.h"
#include "request/types.h"
#include "templating/render.h"
#include "text/utf8.h"

namespace quenlo::cli {

namespace {

// What a format-4 model writes: reasoning, the end of reasoning, then an answer with citations of
// tool results. Tokens as a tokenizer would cut them: special tokens whole, words in pieces.
const std::vector<std::string> SAMPLE_TOKENS{"The",
                                             " user",
                                             " asks",
                                             " about",
                                             " the",
                                             " weather",
                                             " in",
                                             " Paris",
                                             ".",
                                             " The",
                                             " search",
                                             " result",
                                             " <co>",
                                             "says",
                                             " it",
                                             " is",
                                             " sunny",
                                             "</co: ",
                                             "0:[0]>",
                                             " and",
                                             " the",
                                             " second",
                                             " gives",
                                             " the",
                                             " temper",
                                             "ature",
                                             ".",
                                             "\n",
                                             "<|END_THINKING|>",
                                             "<|START_RESPONSE|>",
                                             "It",
                                             "'s",
                                             " <co>",
                                             "sunny",
                                             " in",
                                             " Paris",
                                             "</co: 0:",
                                             "[0]>",
                                             " today",
                                             ",",
                                             " with",
                                             " <co>",
                                             "a",
                                             " high",
                                             " of",
                                             " 24",
                                             " \u00b0",
                                             "C",
                                             "</co: 0:[1]",
                                             ">",
                                             ".",
                                             " Enjoy",
                                             " the",
                                             " caf\u00e9",
                                             "s",
                                             "!",
                                             "<|END_RESPONSE|>"};

// A format-4 turn that ends in two tool calls, cut the way a tokenizer would.
const std::vector<std::string> TOOL_SAMPLE_TOKENS{"I",
                                                  " need",
                                                  " the",
                                                  " forecast",
                                                  ".",
                                                  "<|END_THINKING|>",
                                                  "<|START_ACTION|>",
                                                  "[\n",
                                                  "    {\"",
                                                  "tool_call",
                                                  "_id\": \"",
                                                  "0",
                                                  "\", \"",
                                                  "tool_name",
                                                  "\": \"",
                                                  "web",
                                                  "_search",
                                                  "\", \"",
                                                  "param",
                                                  "eters\": {",
                                                  "\"query\"",
                                                  ": \"",
                                                  "weather",
                                                  " in",
                                                  " Paris",
                                                  " \\\"",
                                                  "tomorrow",
                                                  "\\\"\"",
                                                  ", \"num\": ",
                                                  "3",
                                                  "}},\n",
                                                  "    {\"",
                                                  "tool_call",
                                                  "_id\": \"",
                                                  "1",
                                                  "\", \"tool_name\": \"",
                                                  "calendar",
                                                  "\", \"parameters\": {",
                                                  "\"date\": \"",
                                                  "2026-12-14",
                                                  "\"}}\n]",
                                                  "<|END_ACTION|>"};

// The conversation the reply answers: a question, a search the model made in an earlier turn and
// its two results, which the reply cites as results 0 and 1 of tool call 0.
std::vector<request::Message> sample_conversation() {
  request::Message user;
  user.role = request::Role::User;
  request::Content question;
  question.type = request::ContentType::Text;
  question.text = "What is the weather in Paris today?";
  user.content.push_back(std::move(question));
  request::Message call;
  call.role = request::Role::Chatbot;
  call.tool_calls.push_back(
      {.id = "search-1", .name = "web_search", .parameters = R"({"query": "Paris weather"})"});
  request::Message result;
  result.role = request::Role::Tool;
  result.tool_call_id = "search-1";
  // The two documents become results 0 and 1 of the call, in this order; the reply cites 0:[0] for
  // the sunshine and 0:[1] for the temperature, so swapping them would swap what those citations
  // point to.
  for (const char* doc :
       {R"({"id": "meteo-paris", "text": "Paris: sunny all day."})",
        R"({"id": "meteo-temps", "text": "Paris: high of 24 \u00b0C, low of 15 \u00b0C."})"}) {
    request::Content item;
    item.type = request::ContentType::Document;
    item.document = json::Json::parse(doc);
    result.content.push_back(std::move(item));
  }
  return {std::move(user), std::move(call), std::move(result)};
}

// Escape sequences placed around each kind of output; all four are empty strings when colours are
// off, so the same printf calls serve both cases.
struct Style {
  const char* reasoning;
  const char* answer;
  const char* note;
  const char* reset;
};

// Runs three stages in sequence: renders the prompt, streams SAMPLE_TOKENS through a filter that
// knows the conversation, then streams TOOL_SAMPLE_TOKENS through a second filter with no history.
// The arguments are ignored because the command declares no flags or positionals.
int run_demo(const Args&) {
  // Colours depend on whether standard output is a terminal, so output piped or redirected to a
  // file carries no escape bytes.
  const bool tty = isatty(fileno(stdout)) != 0;
  const Style style =
      tty ? Style{"\x1b[2;36m", "\x1b[1m", "\x1b[33m", "\x1b[0m"} : Style{"", "", "", ""};

  // The same options object feeds the renderer and, through request.messages, the filter below, so
  // the reply is read against exactly the conversation the prompt showed.
  request::RenderVrl4Options request;
  request.messages = sample_conversation();
  // Only web_search is declared here; the calendar call in the second sample goes to a filter that
  // is given no tools or history.
  request::Tool search;
  search.name = "web_search";
  search.description = "Searches the web.";
  search.parameters = json::Json::parse(
      R"({"type": "object", "properties": {"query": {"type": "string"}}, "required": ["query"]})");
  request.available_tools.push_back(std::move(search));
  const auto prompt = templating::render_vrl4(request);
  // A rendering failure becomes an InputError, so the command exits with status 1 and the
  // renderer's message.
  if (!prompt.ok()) throw InputError(prompt.error().to_string());
  std::printf("%sThe Vorrel 4 format prompt for a short conversation (built-in Liquid template, "
              "%zu bytes):%s\n\n%s\n\n",
              style.note, prompt.value().size(), style.reset, prompt.value().c_str());

  std::printf("Streaming a sample reply through a vrl4 filter given the same history, %zu "
              "tokens.\n",
              SAMPLE_TOKENS.size());
  std::printf("Each token goes to write_decoded; what comes back is shown as it arrives.\n\n");

  // The filter gets format-4 options together with the message history, so that citations such as
  // 0:[1] in the reply can be matched to the tool results of sample_conversation.
  parsing::FilterImpl filter = parsing::new_filter(
      request::with_message_history(parsing::FilterOptions().vrl4(), request.messages, {}));
  // Records which label was printed last, so a label appears only when the output switches between
  // reasoning and answer; the answer label starts a new line unless nothing was printed before it.
  enum class Section { None, Reasoning, Answer } section = Section::None;
  // Every citation received, in arrival order; a citation's printed number is its position here
  // plus one.
  std::vector<parsing::FilterCitation> citations;
  std::string answer;
  // Prints one filter result as soon as it arrives; a single result may carry reasoning, answer
  // text and citations together, and they are shown in that order.
  auto show = [&](const parsing::FilterAggregatedResult& r) {
    if (r.reasoning) {
      if (section != Section::Reasoning) {
        std::printf("%sreasoning:%s ", style.note, style.reset);
        section = Section::Reasoning;
      }
      std::printf("%s%s%s", style.reasoning, r.reasoning->c_str(), style.reset);
    }
    if (r.content) {
      if (section != Section::Answer) {
        std::printf("%s%sanswer:%s ", section == Section::None ? "" : "\n", style.note,
                    style.reset);
        section = Section::Answer;
      }
      std::printf("%s%s%s", style.answer, r.content->c_str(), style.reset);
      // Only answer text is kept, for the character count at the end.
      answer += *r.content;
    }
    for (const auto& c : r.citations) {
      // The number is taken before the push, so the first citation shows as [1] and the second as
      // [2].
      std::printf("%s[%zu]%s", style.note, citations.size() + 1, style.reset);
      citations.push_back(c);
    }
    // Flushing after every result shows each piece at once; without it, output with no newline
    // would wait in the stdout buffer.
    std::fflush(stdout);
  };
  for (const auto& token : SAMPLE_TOKENS)
    show(filter.write_decoded(token));
  // After the last token, flush_partials releases whatever the filter still held at the end of the
  // stream, and its result goes through the same show.
  show(filter.flush_partials());
  std::printf("\n\ncitations:\n");
  for (std::size_t i = 0; i < citations.size(); ++i) {
    const auto& c = citations[i];
    // Each citation line shows its text, its start and end indices and whether it lies in the
    // reasoning or the answer, then one clause per source.
    std::printf("  %s[%zu]%s \"%s\" at characters %zu..%zu of the %s", style.note, i + 1,
                style.reset, c.text.c_str(), c.start_index, c.end_index,
                c.is_thinking ? "reasoning" : "answer");
    for (const auto& s : c.sources) {
      // The plural is used for any count other than one, so two indices read "tool call 0 results
      // 0,1" and one reads "tool call 0 result 0".
      std::printf(", tool call %zu result%s", s.tool_call_index,
                  s.tool_result_indices.size() == 1 ? "" : "s");
      // The first index is preceded by a space and each later one by a comma, giving " 0,1" for
      // indices 0 and 1.
      for (std::size_t k = 0; k < s.tool_result_indices.size(); ++k)
        std::printf("%s%zu", k == 0 ? " " : ",", s.tool_result_indices[k]);
      for (const auto& id : s.document_ids)
        std::printf(" (document %s)", id.c_str());
    }
    std::printf("\n");
  }
  // answer.size() would count bytes, and the degree sign and é take two bytes each in UTF-8, so
  // the count comes from text::count_scalars instead.
  std::printf("\nanswer text: %zu characters, %zu citations.\n", text::count_scalars(answer),
              citations.size());

  std::printf("\nStreaming a sample output that ends in tool calls, %zu tokens. Arguments arrive "
              "as raw JSON text, piece by piece:\n",
              TOOL_SAMPLE_TOKENS.size());
  // A second filter with format-4 options alone and no history; this output cites nothing, so no
  // tool results are needed to resolve citations.
  parsing::FilterImpl tools = parsing::new_filter(parsing::FilterOptions().vrl4());
  // Prints only tool calls and ignores the reasoning this output begins with. A call's line starts
  // only in a result whose id is non-empty, and the name is printed only when non-empty, so
  // argument fragments that arrive alone are appended to the line of the call before them.
  auto show_calls = [&](const parsing::FilterAggregatedResult& r) {
    for (const auto& call : r.tool_calls) {
      if (!call.id.empty())
        std::printf("\n  %scall %zu%s id %s", style.note, call.index, style.reset, call.id.c_str());
      if (!call.name.empty())
        std::printf(", %s%s%s: ", style.answer, call.name.c_str(), style.reset);
      std::printf("%s", call.arguments.c_str());
    }
    std::fflush(stdout);
  };
  // Same order as the first stream: every token, then the flush.
  for (const auto& token : TOOL_SAMPLE_TOKENS)
    show_calls(tools.write_decoded(token));
  show_calls(tools.flush_partials());
  std::printf("\n");
  return 0;
}

// Registration runs during static initialization of this file; with empty flags and positionals,
// any flag other than help is rejected as unknown.
const bool registered = register_command({
    .name = "demo",
    .summary = "render a sample prompt, stream a reply through the filter, show the results",
    .details = "A short Vorrel 4 format prompt is rendered first; then a reply to it streams "
               "through a filter given the same history: reasoning, answer text and citations "
               "(with the ids of the cited documents) are shown as they arrive, token by token, "
               "then a second output whose tool-call arguments stream as raw JSON text. Colours "
               "are used only on a terminal.",
    .flags = {},
    .positionals = {},
    .run = run_demo,
});

} // namespace
} // namespace quenlo::cli
