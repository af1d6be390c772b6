"""The result classes: read-only snapshots, attribute types and docstrings, fresh lists on every
read, None rather than empty strings."""

import pytest

import tarvex_quenlo as tq
from tarvex_quenlo import PyFilter

# A format-4 answer with one citation of two results of tool call 0, in reasoning and answer.
OUTPUT = (
    "<|START_THINKING|>Search says <co>sunny</co: 0:[0]>.<|END_THINKING|>"
    "<|START_TEXT|>It is <co>sunny today</co: 0:[0,2]> in Paris.<|END_TEXT|>"
)


@pytest.fixture
def result():
    return PyFilter.vrl4().process_full_text(OUTPUT)


def test_whole_output_result(result):
    assert result.reasoning == "Search says sunny."
    assert result.content == "It is sunny today in Paris."
    assert result.tool_calls == []
    assert result.search_queries == []
    thinking, answer = result.citations
    assert (thinking.start_index, thinking.end_index, thinking.text, thinking.is_thinking) == (
        12, 17, "sunny", True)
    assert (answer.start_index, answer.end_index, answer.text, answer.is_thinking) == (
        6, 17, "sunny today", False)
    (source,) = answer.sources
    assert source.tool_call_index == 0
    assert source.tool_result_indices == [0, 2]
    assert source.document_ids == []  # no id table configured


def test_attribute_types(result):
    citation = result.citations[1]
    source = citation.sources[0]
    assert type(result).__name__ == "FilterAggregatedResult"
    assert type(citation).__name__ == "FilterCitation"
    assert type(source).__name__ == "Source"
    assert all(type(v) is int for v in (citation.start_index, citation.end_index,
                                        source.tool_call_index, *source.tool_result_indices))
    assert type(citation.is_thinking) is bool
    assert type(citation.text) is str and type(result.content) is str


def test_every_attribute_is_read_only(result):
    citation = result.citations[0]
    source = citation.sources[0]
    for obj in (result, citation, source):
        names = [n for n, v in vars(type(obj)).items() if type(v).__name__ == "getset_descriptor"]
        assert names, type(obj)
        for name in names:
            before = getattr(obj, name)
            with pytest.raises(AttributeError):
                setattr(obj, name, before)
            with pytest.raises(AttributeError):
                delattr(obj, name)
        with pytest.raises(AttributeError):
            obj.extra = 1
    # Classes without instances yet (tool calls come with the tool-call parsers) have the same
    # read-only descriptors.
    for cls, names in ((tq.AccumulatedToolCall,
                        ["index", "id", "name", "arguments", "processed_params"]),
                       (tq.SearchQueryDelta, ["index", "text"])):
        assert [n for n, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"] == names


def test_list_attributes_are_fresh_copies(result):
    citations = result.citations
    citations.append("junk")
    citations[0] = None
    assert len(result.citations) == 2
    assert result.citations[0].text == "sunny"
    assert result.citations is not result.citations
    assert result.citations[0] is not result.citations[0]
    source = result.citations[1].sources[0]
    indices = source.tool_result_indices
    indices.clear()
    assert source.tool_result_indices == [0, 2]


def test_nested_objects_outlive_their_parents():
    citation = PyFilter.vrl4().process_full_text(OUTPUT).citations[1]
    source = citation.sources[0]
    del citation
    assert source.tool_result_indices == [0, 2]


def test_absent_text_is_none_not_empty():
    f = PyFilter.vrl4()
    empty = f.write_decoded("<|START_THINKING|>")
    assert empty.content is None and empty.reasoning is None
    assert (empty.tool_calls, empty.citations, empty.search_queries) == ([], [], [])
    reasoning_only = f.write_decoded("hmm")
    assert reasoning_only.content is None
    assert reasoning_only.reasoning == "hmm"
    # Whitespace held back by right trimming is not an empty string either.
    f.write_decoded("<|END_THINKING|>")
    assert f.write_decoded("   ").content is None


def test_reprs_show_the_fields(result):
    assert repr(result.citations[1].sources[0]) == (
        "Source(tool_call_index=0, tool_result_indices=[0, 2], document_ids=[])")
    assert repr(PyFilter.vrl4().write_decoded("x")) == (
        "FilterAggregatedResult(content=None, reasoning='x', tool_calls=[], citations=[], "
        "search_queries=[])")
    assert repr(result.citations[0]).startswith(
        "FilterCitation(start_index=12, end_index=17, text='sunny', sources=[Source(")


CLASS_DOCS = [
    ("FilterAggregatedResult",
     "Aggregated result from filter processing, separating content, reasoning,"),
    ("FilterCitation", "A citation parsed from the model output with source attribution."),
    ("Source", "Source attribution for a citation."),
    ("AccumulatedToolCall", "A tool call accumulated from one or more deltas."),
    ("FilterToolParameter", "A parsed tool parameter update."),
    ("SearchQueryDelta", "A search query delta extracted from the stream."),
]

ATTRIBUTE_DOCS = {
    "FilterAggregatedResult": {
        "content": "Non-reasoning text content, if any.",
        "reasoning": "Reasoning/thinking text content, if any.",
        "tool_calls": "Tool call deltas (streaming) or accumulated tool calls (unary).",
        "citations": "Citations extracted from the text.",
        "search_queries": "Search query deltas extracted from the stream.",
    },
    "FilterCitation": {
        "text": "The actual cited text content",
        "sources": "Source documents/results that ground this citation",
        "is_thinking": "True if this citation appears in a thinking/reasoning block",
    },
    "Source": {
        "tool_call_index": "Index of the tool call that produced these results",
        "tool_result_indices": "Indices of specific results from this tool call",
    },
    "AccumulatedToolCall": {
        "index": "Index of this tool call in the sequence.",
        "id": "Tool call ID.",
        "name": "Tool name.",
        "arguments": "JSON-encoded arguments string.",
        "processed_params": "Structured parameters (if `stream_processed_params` is enabled).",
    },
    "FilterToolParameter": {
        "name": "Parameter name",
        "value_delta": "Incremental parameter value (may be partial JSON)",
    },
    "SearchQueryDelta": {
        "index": "Index of this search query.",
        "text": "Search query text.",
    },
}


def result_classes():
    """Every result class, including the three that are reachable only through instances."""
    result = PyFilter.vrl4().process_full_text(OUTPUT)
    citation = result.citations[0]
    classes = {cls.__name__: cls for cls in (type(result), type(citation),
                                             type(citation.sources[0]), tq.AccumulatedToolCall,
                                             tq.SearchQueryDelta)}
    return classes


def test_class_and_attribute_docstrings():
    classes = result_classes()
    for name, summary in CLASS_DOCS:
        if name == "FilterToolParameter":
            continue  # no instance to reach its class from until tool calls are parsed
        assert classes[name].__doc__.splitlines()[0] == summary
        for attribute, doc in ATTRIBUTE_DOCS[name].items():
            assert getattr(classes[name], attribute).__doc__ == doc
    citation, source = classes["FilterCitation"], classes["Source"]
    assert "character index" in citation.start_index.__doc__.lower()
    assert "exclusive" in citation.end_index.__doc__
    assert "with_message_history" in source.document_ids.__doc__
    assert "tool_result_indices" in source.document_ids.__doc__
