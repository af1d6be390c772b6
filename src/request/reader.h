// Reading chat requests from JSON values: the two render configurations, message lists and
// document lists, with the path of the failing value in every error ("messages[1].role: ...").
//
// Every record refuses unknown keys (citations and their sources ignore them), reports missing
// and repeated keys, takes null for an absent optional value, and may also be given as a
// sequence of its values in key order. Enumeration words are compared after lowering ASCII
// letters.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "request/types.h"
#include "json/reader.h"

namespace quenlo::request {

json::ReadResult<RenderVrl3Options> read_render_vrl3_options(const json::Json& value);
json::ReadResult<RenderVrl4Options> read_render_vrl4_options(const json::Json& value);

// A bare list of messages or of documents, as the filter's message history takes them; paths
// start with the index: "[0].content[2].type".
json::ReadResult<std::vector<Message>> read_messages(const json::Json& value);
json::ReadResult<std::vector<Document>> read_documents(const json::Json& value);

// Citations as they stand in a message.
json::ReadResult<parsing::Source> read_source(const json::Json& value);
json::ReadResult<parsing::FilterCitation> read_filter_citation(const json::Json& value);

// An enumeration from its word, compared after lowering ASCII letters ("Chatbot" is `Chatbot`);
// nothing when the word is not one of the accepted ones.
std::optional<Role> role_from_word(std::string_view word);
std::optional<ContentType> content_type_from_word(std::string_view word);

} // namespace quenlo::request
