"""Options and results as values that travel: pickling and copying round trips, comparison and
hashing by value, to_dict(), and the refusal of malformed pickled state."""

import copy
import json
import pickle

import pytest

import tarvex_quenlo as tq
from tarvex_quenlo import PyFilter, PyFilterOptions

# One output per kind of content, with the options that parse it.
VRL4_ANSWER = (
    "<|START_THINKING|>Search says <co>sunny</co: 0:[0]>.<|END_THINKING|>"
    "<|START_TEXT|>It is <co>sunny today</co: 0:[0,2],1:[1]> in Z\u00fcrich.<|END_TEXT|>"
)
VRL4_TOOLS = (
    "<|START_THINKING|>Look it up.<|END_THINKING|><|START_ACTION|>[\n"
    '    {"tool_call_id": "0", "tool_name": "web", "parameters": {"q": "caf\u00e9", "n": [1, 2]}},\n'
    '    {"tool_call_id": "1", "tool_name": "calc", "parameters": {"x": {"y": null}}}\n'
    "]<|END_ACTION|>"
)
VRL5_TOOLS = (
    '<xelt:tool_calls><xelt:tool_call id="0" name="search">'
    '<xelt:value name="q" type="raw">a &amp; b</xelt:value></xelt:tool_call></xelt:tool_calls>'
)
SEARCHES = "Search: weather Z\u00fcrich|||rain 2023\nsnow"


def with_document_ids(options, table):
    """The options with an id table, set through the pickled state (as a shipped copy of options
    built with with_message_history would carry it)."""
    restore, (state,) = options.__reduce__()
    return restore({**state, "document_ids": table})


OPTIONS = {
    "default": lambda: PyFilterOptions(),
    "vrl3": lambda: PyFilterOptions().vrl3(),
    "vrl4 stops chunk": lambda: PyFilterOptions().vrl4().with_inclusive_stops(["<STOP>", "\u00e9"])
    .with_exclusive_stops(("END",)).with_chunk_size(7),
    "vrl5 strict": lambda: PyFilterOptions().vrl5().xelt_nested_xml(False).xelt_decode_xml_text(True),
    "rag": lambda: PyFilterOptions().rag().stream_non_grounded_answer(),
    "multi_hop": lambda: PyFilterOptions().multi_hop().with_left_trimmed(),
    "search_query": lambda: PyFilterOptions().search_query(),
    "no_tools": lambda: PyFilterOptions().vrl4().no_tools(),
    "removed token": lambda: PyFilterOptions().vrl4().remove_token("<|START_THINKING|>"),
    "flags": lambda: PyFilterOptions().start_in_answer().stream_tool_actions()
    .stream_processed_params().with_right_trimmed(),
    "id table": lambda: with_document_ids(PyFilterOptions().vrl4(), [["doc-a", "doc-b", "doc-c"],
                                                                     ["doc-d", "doc-\u00e9"]]),
}


def results_of(options):
    return [PyFilter(options).process_full_text(t) for t in (VRL4_ANSWER, VRL4_TOOLS, VRL5_TOOLS,
                                                             SEARCHES)]


@pytest.mark.parametrize("name", OPTIONS)
def test_options_round_trip_to_an_equal_value(name):
    options = OPTIONS[name]()
    copies = [pickle.loads(pickle.dumps(options, protocol)) for protocol in
              range(pickle.HIGHEST_PROTOCOL + 1)]
    copies += [copy.deepcopy(options), copy.copy(options)]
    for other in copies:
        assert type(other) is PyFilterOptions
        assert other == options and not (other != options)
        assert hash(other) == hash(options)
        assert other.__reduce__()[1] == options.__reduce__()[1]
        assert results_of(other) == results_of(options)


def test_the_id_table_travels_and_fills_document_ids():
    options = pickle.loads(pickle.dumps(OPTIONS["id table"]()))
    citation = PyFilter(options).process_full_text(VRL4_ANSWER).citations[1]
    assert [s.document_ids for s in citation.sources] == [["doc-a", "doc-c"], ["doc-\u00e9"]]


def test_options_that_differ_are_unequal():
    values = [make() for make in OPTIONS.values()]
    for i, a in enumerate(values):
        for j, b in enumerate(values):
            assert (a == b) == (i == j), (list(OPTIONS)[i], list(OPTIONS)[j])
    assert PyFilterOptions().with_chunk_size(2) != PyFilterOptions().with_chunk_size(3)
    assert PyFilterOptions() != "PyFilterOptions(...)"
    assert len({PyFilterOptions().vrl4(), PyFilterOptions().vrl4(), PyFilterOptions()}) == 2


def test_options_state_is_plain_data():
    restore, (state,) = PyFilterOptions().vrl5().with_exclusive_stops(["x"]).__reduce__()
    assert restore is tq._restore_options
    assert json.loads(json.dumps(state)) == state
    assert state["special_tokens"]["<xelt:tool_calls>"] == 2  # ToolAction
    assert state["exclusive_stops"] == ["x"]
    assert state["initial_mode"] == 3  # Reasoning
    assert state["xelt_nested_xml"] is True and state["xelt_decode_xml_text"] is False


@pytest.fixture(scope="module")
def results():
    return {
        "answer": PyFilter.vrl4().process_full_text(VRL4_ANSWER),
        "tools": PyFilter.vrl4().process_full_text(VRL4_TOOLS),
        "params": PyFilter(PyFilterOptions().vrl4().stream_processed_params()).process_full_text(
            VRL4_TOOLS),
        "vrl5": PyFilter.vrl5().process_full_text(VRL5_TOOLS),
        "searches": PyFilter(PyFilterOptions().search_query()).process_full_text(SEARCHES),
        "ids": PyFilter(OPTIONS["id table"]()).process_full_text(VRL4_ANSWER),
        "empty": PyFilter.vrl4().write_decoded("<|START"),
    }


def nested_values(result):
    """Every result object inside `result`, itself included."""
    out = [result]
    for call in result.tool_calls:
        out += [call, *call.processed_params]
    for citation in result.citations:
        out += [citation, *citation.sources]
    out += result.search_queries
    return out


def test_results_round_trip_to_equal_values(results):
    assert results["params"].tool_calls[0].processed_params  # the fixture has every class
    assert results["searches"].search_queries and results["ids"].citations
    for name, result in results.items():
        for value in nested_values(result):
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                other = pickle.loads(pickle.dumps(value, protocol))
                assert type(other) is type(value)
                assert other == value and hash(other) == hash(value), (name, value)
                assert repr(other) == repr(value)
            assert copy.deepcopy(value) == value and copy.copy(value) == value


def test_results_compare_by_value(results):
    assert PyFilter.vrl4().process_full_text(VRL4_ANSWER) == results["answer"]
    assert results["answer"] != results["ids"]  # they differ only in document_ids
    assert results["tools"] != results["params"]
    first, second = results["answer"].citations
    assert first != second and first == results["answer"].citations[0]
    assert results["answer"] != results["answer"].to_dict()
    assert results["searches"].search_queries[0] != results["searches"].search_queries[1]
    assert len({results["answer"], PyFilter.vrl4().process_full_text(VRL4_ANSWER)}) == 1


def test_to_dict_is_plain_data_keyed_by_attribute_names(results):
    assert results["ids"].to_dict() == {
        "content": "It is sunny today in Z\u00fcrich.",
        "reasoning": "Search says sunny.",
        "tool_calls": [],
        "citations": [
            {"start_index": 12, "end_index": 17, "text": "sunny", "is_thinking": True,
             "sources": [{"tool_call_index": 0, "tool_result_indices": [0],
                          "document_ids": ["doc-a"]}]},
            {"start_index": 6, "end_index": 17, "text": "sunny today", "is_thinking": False,
             "sources": [{"tool_call_index": 0, "tool_result_indices": [0, 2],
                          "document_ids": ["doc-a", "doc-c"]},
                         {"tool_call_index": 1, "tool_result_indices": [1],
                          "document_ids": ["doc-\u00e9"]}]},
        ],
        "search_queries": [],
    }
    assert results["empty"].to_dict() == {"content": None, "reasoning": None, "tool_calls": [],
                                          "citations": [], "search_queries": []}
    for result in results.values():
        for value in nested_values(result):
            plain = value.to_dict()
            names = [n for n, v in vars(type(value)).items()
                     if type(v).__name__ == "getset_descriptor"]
            assert list(plain) == names
            for name in names:
                attr = getattr(value, name)
                expected = ([a.to_dict() if hasattr(a, "to_dict") else a for a in attr]
                            if isinstance(attr, list) else attr)
                assert plain[name] == expected
            assert json.loads(json.dumps(plain)) == plain
            assert value.to_dict() is not plain  # a fresh value every call


def test_results_stay_read_only_without_constructor(results):
    for value in nested_values(results["params"]) + nested_values(results["ids"]):
        with pytest.raises(TypeError):
            type(value)()
        with pytest.raises(AttributeError):
            value.to_dict = None


def state_of(value):
    restore, args = value.__reduce__()
    assert restore is tq._restore_result
    return args


def test_result_reconstructor_refuses_malformed_state(results):
    kind, good = state_of(results["ids"])
    citation = good["citations"][1]
    source = citation["sources"][0]

    def edit(path_value):
        state = copy.deepcopy(good)
        path, value = path_value
        target = state
        for step in path[:-1]:
            target = target[step]
        if value is KeyError:
            del target[path[-1]]
        else:
            target[path[-1]] = value
        return state

    cases = [
        (("content", 3), "content: must be str, not int"),
        (("content", ""), "content: must be None or a non-empty str"),
        (("reasoning", ""), "reasoning: must be None or a non-empty str"),
        (("content", "\ud800"), "content: must be text that UTF-8 can encode"),
        (("tool_calls", KeyError), "missing key 'tool_calls'"),
        (("extra", 1), "unexpected key 'extra'"),
        (("citations", {}), "citations: must be a list, not dict"),
        (("citations", 1, "start_index", -1), "citations[1].start_index: must be an int from 0"),
        (("citations", 1, "start_index", 2 ** 64), "citations[1].start_index: must be an int from 0"),
        (("citations", 1, "end_index", 2), "citations[1]: end_index must not be less than start_index"),
        (("citations", 1, "is_thinking", 1), "citations[1].is_thinking: must be bool, not int"),
        (("citations", 1, "sources", 0, "tool_result_indices", 1, True),
         "citations[1].sources[0].tool_result_indices[1]: must be int, not bool"),
        (("citations", 1, "sources", 0, "document_ids", ["a"]),
         "citations[1].sources[0]: document_ids must be empty or as long as tool_result_indices"),
        (("citations", 1, "sources", 0, "document_ids", [None, "b"]),
         "citations[1].sources[0].document_ids[0]: must be str, not NoneType"),
        (("search_queries", [{"index": 0}]), "search_queries[0]: missing key 'text'"),
        (("tool_calls", [{"index": 0, "id": "", "name": "", "arguments": "",
                          "processed_params": [{"name": "a", "value_delta": "1", 2: 3}]}]),
         "tool_calls[0].processed_params[0]: keys must be str"),
    ]
    for edit_path, message in cases:
        *path, value = edit_path
        with pytest.raises(ValueError) as raised:
            tq._restore_result(kind, edit((path, value)))
        assert str(raised.value).startswith("Invalid FilterAggregatedResult state: " + message), (
            edit_path, str(raised.value))

    for kind, state, message in [
        ("Nothing", {}, "Invalid result kind: 'Nothing'"),
        ("Source", [source], "Invalid Source state: must be a dict, not list"),
        ("FilterCitation", {**citation, "text": b"x"},
         "Invalid FilterCitation state: text: must be str, not bytes"),
    ]:
        with pytest.raises(ValueError, match="^" + message.replace("(", r"\(")):
            tq._restore_result(kind, state)
    with pytest.raises(TypeError):
        tq._restore_result(3, good)
    # A forged pickle that names the reconstructor fails the same way.
    class Forged:
        def __reduce__(self):
            return tq._restore_result, ("Source", {**source, "tool_call_index": "0"})

    with pytest.raises(ValueError, match="tool_call_index: must be int, not str"):
        pickle.loads(pickle.dumps(Forged()))


def test_options_reconstructor_refuses_malformed_state():
    _, (good,) = PyFilterOptions().vrl4().__reduce__()
    cases = [
        ({**good, "chunk_size": -1}, "chunk_size: must be an int from 0"),
        ({**good, "chunk_size": 1.0}, "chunk_size: must be int, not float"),
        ({**good, "special_tokens": {"<x>": 10}}, "special_tokens.<x>: must be a filter mode from 0 to 9"),
        ({**good, "special_tokens": {"": 1}}, "special_tokens: a special token must not be empty"),
        ({**good, "special_tokens": {1: 1}}, "special_tokens: must be str, not int"),
        ({**good, "special_tokens": [("<x>", 1)]}, "special_tokens: must be a dict, not list"),
        ({**good, "initial_mode": 6}, "initial_mode: must be a mode the filter can start in, not 6"),
        ({**good, "initial_mode": 9}, "initial_mode: must be a mode the filter can start in, not 9"),
        ({**good, "document_ids": [["a"], "b"]}, "document_ids[1]: must be a list, not str"),
        ({**good, "inclusive_stops": "abc"}, "inclusive_stops: must be a list, not str"),
        ({**good, "reasoning_end_token": 0}, "reasoning_end_token: must be str, not int"),
        ({**good, "left_trimmed": None}, "left_trimmed: must be bool, not NoneType"),
        ({k: v for k, v in good.items() if k != "xelt_nested_xml"}, "missing key 'xelt_nested_xml'"),
        ({**good, "version": 2}, "unexpected key 'version'"),
        ("state", "must be a dict, not str"),
    ]
    for state, message in cases:
        with pytest.raises(ValueError) as raised:
            tq._restore_options(state)
        assert str(raised.value).startswith("Invalid PyFilterOptions state: " + message), str(
            raised.value)
    # Every mode the builders can start a filter in is accepted.
    for mode in (0, 1, 2, 3, 4, 5, 8):
        restored = tq._restore_options({**good, "initial_mode": mode})
        assert restored.__reduce__()[1][0]["initial_mode"] == mode
