"""PyFilterOptions.with_message_history: the conversion of Python values to JSON, the reading of
the history, and the document ids that parsed citations carry."""

import collections
import enum
import math
from collections.abc import Mapping, Sequence

import pytest

from tarvex_quenlo import PyFilter, PyFilterOptions

HISTORY = [
    {"role": "user", "content": [{"type": "text", "text": "q"}]},
    {"role": "chatbot", "tool_calls": [{"id": "a", "name": "f", "parameters": "{}"},
                                       {"id": "b", "name": "f", "parameters": "{}"}]},
    {"role": "tool", "tool_call_id": "a",
     "content": [{"type": "text", "text": "1"}, {"type": "text", "text": "2"}]},
    {"role": "tool", "tool_call_id": "b",
     "content": [{"type": "document", "document": {"id": "d1", "text": "x"}}]},
]

OUTPUT = "<|START_RESPONSE|>Both <co>facts</co: 0:[1,0,5],2:[0]> hold.<|END_RESPONSE|>"


def cited_ids(options, output=OUTPUT):
    """(tool_call_index, document_ids) of every source of every citation, streamed by character."""
    result = PyFilter(options).process_full(list(output))
    return [(s.tool_call_index, s.document_ids) for c in result.citations for s in c.sources]


class Docs(Mapping):
    """A mapping that is not a dict."""

    def __init__(self, items=(), **more):
        self._items = dict(items, **more)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class Items(Sequence):
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, *items):
        self._items = items

    def __getitem__(self, index):
        return self._items[index]

    def __len__(self):
        return len(self._items)


class Index(enum.IntEnum):
    ZERO = 0


class Outer:
    class Inner:
        pass


def test_citations_carry_the_document_ids_of_the_history():
    base = PyFilterOptions().vrl4()
    options = base.with_message_history(HISTORY, [{"id": "x"}, {"id": "y"}])
    assert cited_ids(options) == [(0, ["y", "x", ""]), (2, ["d1"])]
    # The receiver is unchanged, and without a table there are no ids.
    assert cited_ids(base) == [(0, []), (2, [])]
    # Keyword arguments, and a later history replacing the earlier one.
    assert cited_ids(options.with_message_history(documents=[{"id": "z"}])) == [
        (0, ["", "z", ""]), (2, [])]
    assert cited_ids(options.with_message_history()) == [(0, []), (2, [])]
    assert cited_ids(options.with_message_history(None, None)) == [(0, []), (2, [])]


def test_values_that_convert():
    # Tuples, sequences, mappings, dict subclasses, int subclasses, and floats (NaN becomes null)
    # all become the JSON the reader expects.
    history = (
        Docs(role="chatbot", tool_calls=Items({"id": "a", "name": "f", "parameters": "{}"})),
        collections.OrderedDict(role="TOOL", tool_call_id="a", content=(
            {"type": "document", "document": {"id": "d1", "score": math.nan, "n": 2**64 - 1}},
            {"type": "document", "document": Docs(id="d2", tags=frozenset({"t"}))},
        )),
        {"role": "chatbot", "citations": [{"start_index": Index.ZERO, "end_index": True + 0,
                                          "text": "x", "is_thinking": False, "sources": []}]},
    )
    options = PyFilterOptions().vrl4().with_message_history(history)
    assert cited_ids(options, "<|START_RESPONSE|><co>a</co: 0:[1,0]><|END_RESPONSE|>") == [
        (0, ["d2", "d1"])]


@pytest.mark.parametrize("messages, message", [
    ([{"role": "user", "content": b"text"}],
     "invalid type: byte array, expected any valid JSON value"),
    ([bytearray(b"x")], "invalid type: byte array, expected any valid JSON value"),
    ([{"role": "user", "n": 2**64}], "JSON number out of range"),
    ([{"role": "user", "n": -(2**63) - 1}], "JSON number out of range"),
    ([{1: "user"}], "dict keys must have type str"),
    ([Docs({"role": "user", 2: "x"})], "dict keys must have type str"),
    ([object()], "unsupported type object"),
    ([Outer.Inner()], "unsupported type Outer.Inner"),
    # A set becomes an array before the shape is read.
    ({"user"}, '[0]: invalid type: string "user", expected struct Message'),
    ([{"role": "assistant"}],
     "[0].role: invalid Role 'assistant', expected one of: unknown, system, user, chatbot, tool"),
    ([{"role": "user", "content": [{"type": "text"}, {"type": "text"}, {"type": "video"}]}],
     "[0].content[2].type: invalid ContentType 'video', expected one of: unknown, text, "
     "thinking, image, document, multipart"),
    ([{"role": "user", "extra": 1}], "[0]: unknown field `extra`, expected one of `role`, "
     "`content`, `tool_calls`, `tool_call_id`, `citations`"),
    ([{"content": []}], "[0]: missing field `role`"),
    ({"role": "user"}, "invalid type: map, expected a sequence"),
])
def test_messages_that_do_not_read(messages, message):
    options = PyFilterOptions().vrl4()
    with pytest.raises(ValueError) as raised:
        options.with_message_history(messages)
    assert str(raised.value) == "Invalid messages: " + message
    assert cited_ids(options) == [(0, []), (2, [])]


def test_documents_that_do_not_read():
    options = PyFilterOptions()
    with pytest.raises(ValueError, match=r"^Invalid documents: \[1\]: invalid type: string "
                                         r"\"d\", expected a map$"):
        options.with_message_history([], [{"id": "a"}, "d"])
    with pytest.raises(ValueError, match=r"^Invalid documents: JSON number out of range$"):
        options.with_message_history(documents=[{"id": 10**30}])


def test_values_that_would_recurse_without_end():
    looped = []
    looped.append(looped)
    deep = []
    for _ in range(10000):
        deep = [deep]
    for value in (looped, deep):
        with pytest.raises(ValueError, match="^Invalid messages: JSON nested deeper than 128"):
            PyFilterOptions().with_message_history(value)


def test_arguments():
    options = PyFilterOptions()
    assert (PyFilterOptions.with_message_history.__text_signature__
            == "($self, messages=None, documents=None)")
    assert PyFilterOptions.with_message_history.__doc__.startswith(
        "Configure the parser with the `messages` and `documents` that will")
    with pytest.raises(TypeError, match="history"):
        options.with_message_history(history=[])
    with pytest.raises(TypeError):
        options.with_message_history([], [], [])
    # A str with a lone surrogate has no UTF-8 form: refused as a value like any other.
    with pytest.raises(ValueError, match="^Invalid messages: str is not valid UTF-8"):
        options.with_message_history([{"role": "user", "tool_call_id": "\ud800"}])
