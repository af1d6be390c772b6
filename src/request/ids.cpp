// Building the id table from a message history.
#include "request/ids.h"

#include <unordered_map>

namespace quenlo::request {

std::string_view extract_doc_id(const Document& document) {
  if (!document.is_object()) return {};
  auto it = document.find("id");
  if (it == document.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

namespace {

// The document id a tool result stands for: a document item's own, or that of a multipart
// item's first part when it is a document.
std::string_view result_doc_id(const Content& item) {
  if (item.type == ContentType::Document && item.document) return extract_doc_id(*item.document);
  if (item.type == ContentType::Multipart && item.multipart && !item.multipart->empty()) {
    const Content& first = item.multipart->front();
    if (first.document) return extract_doc_id(*first.document);
  }
  return {};
}

} // namespace

PromptRenderIds PromptRenderIds::from_messages(std::span<const Message> messages,
                                               std::span<const Document> documents) {
  PromptRenderIds ids;
  if (!documents.empty()) {
    // The templates write the top-level documents as the results of a call of their own, which
    // no message can name: it stays out of the map.
    ids.tool_call_ids.emplace_back();
    auto& row = ids.document_ids.emplace_back();
    row.reserve(documents.size());
    for (const Document& document : documents)
      row.emplace_back(extract_doc_id(document));
  }

  std::unordered_map<std::string_view, std::size_t> positions;
  auto position_of = [&](std::string_view id) {
    auto [it, inserted] = positions.try_emplace(id, ids.tool_call_ids.size());
    if (inserted) {
      ids.tool_call_ids.emplace_back(id);
      ids.document_ids.emplace_back();
    }
    return it->second;
  };

  for (const Message& message : messages) {
    if (message.role == Role::Tool) {
      const std::string_view key =
          message.tool_call_id ? std::string_view(*message.tool_call_id) : std::string_view();
      auto& row = ids.document_ids[position_of(key)];
      for (const Content& item : message.content)
        row.emplace_back(result_doc_id(item));
    } else {
      for (const ToolCall& call : message.tool_calls)
        position_of(call.id);
    }
  }
  return ids;
}

parsing::FilterOptions with_message_history(const parsing::FilterOptions& options,
                                            std::span<const Message> messages,
                                            std::span<const Document> documents) {
  parsing::FilterOptions out = options;
  out.with_document_ids(PromptRenderIds::from_messages(messages, documents).document_ids);
  return out;
}

} // namespace quenlo::request
