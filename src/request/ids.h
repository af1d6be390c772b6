// The id table that links the numbers a prompt gives tool calls and tool results back to the
// caller's tool-call ids and document ids. The renderer numbers tool calls with it; the output
// filter, given the same history, fills the document ids of the citations it parses.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/options.h"
#include "request/types.h"

namespace quenlo::request {

struct PromptRenderIds {
  // Entry p: the caller's id of the tool call at position p ("" for the top-level documents).
  std::vector<std::string> tool_call_ids;
  // Row p: the document id behind each result written for position p, in prompt order, or "".
  // Always as long as tool_call_ids.
  std::vector<std::vector<std::string>> document_ids;

  bool operator==(const PromptRenderIds&) const = default;

  // Walks the history as the renderer numbers it: the top-level documents, when there are any,
  // take position 0; every new tool-call id (or tool message answering an id never announced)
  // takes the next position; each content item of a tool message adds one result to the row of
  // its call. Never fails and checks no shapes.
  static PromptRenderIds from_messages(std::span<const Message> messages,
                                       std::span<const Document> documents);
};

// The document's `id` entry when it is a string, else "". Borrows from the document.
std::string_view extract_doc_id(const Document& document);

// `options` with the document-id rows of the table built from `messages` and `documents`,
// replacing any earlier table.
parsing::FilterOptions with_message_history(const parsing::FilterOptions& options,
                                            std::span<const Message> messages,
                                            std::span<const Document> documents);

} // namespace quenlo::request
