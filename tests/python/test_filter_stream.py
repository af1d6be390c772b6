"""The filter driven from Python along its main paths: format-4 reasoning and an answer with
citations streamed token by token, stops, search queries, whole outputs and chunk
classification."""

import random

import pytest

from tarvex_quenlo import PyFilter, PyFilterOptions

VRL4_OUTPUT = (
    "<|START_THINKING|>The user asks about the weather. The search result "
    "<co>reports rain</co: 0:[1]> for Zürich.<|END_THINKING|>"
    "<|START_RESPONSE|>Expect <co>rain in Zürich</co: 0:[1],1:[0,3]> all day; "
    "take an umbrella.<|END_RESPONSE|>"
)
REASONING = "The user asks about the weather. The search result reports rain for Zürich."
CONTENT = "Expect rain in Zürich all day; take an umbrella."


def cut(text, rng, low=1, high=8):
    """Cuts text into tokens of `low` to `high` UTF-8 bytes, never inside a character."""
    tokens, i = [], 0
    while i < len(text):
        size = rng.randint(low, high)
        j = i
        while j < len(text) and len(text[i:j + 1].encode()) <= size:
            j += 1
        j = max(j, i + 1)
        tokens.append(text[i:j])
        i = j
    return tokens


def stream(f, tokens):
    """Streams tokens and the flush through a filter; returns the merged fields."""
    content, reasoning, citations, queries, reasoning_flags = [], [], [], [], []
    for token in tokens + [None]:
        result = f.flush_partials() if token is None else f.write_decoded(token)
        if token is not None:
            reasoning_flags.append(f.is_reasoning())
        content.append(result.content or "")
        reasoning.append(result.reasoning or "")
        citations += [(c.start_index, c.end_index, c.text, c.is_thinking,
                       [(s.tool_call_index, s.tool_result_indices) for s in c.sources])
                      for c in result.citations]
        queries += [(q.index, q.text) for q in result.search_queries]
    return "".join(content), "".join(reasoning), citations, queries, reasoning_flags


EXPECTED_CITATIONS = [
    (51, 63, "reports rain", True, [(0, [1])]),
    (7, 21, "rain in Zürich", False, [(0, [1]), (1, [0, 3])]),
]


@pytest.mark.parametrize("seed", range(5))
def test_vrl4_streamed_in_random_tokens(seed):
    tokens = cut(VRL4_OUTPUT, random.Random(seed))
    content, reasoning, citations, queries, _ = stream(PyFilter.vrl4(), tokens)
    assert content == CONTENT
    assert reasoning == REASONING
    assert citations == EXPECTED_CITATIONS
    assert queries == []


def test_vrl4_one_character_at_a_time_tracks_reasoning():
    tokens = list(VRL4_OUTPUT)
    content, reasoning, citations, _, flags = stream(PyFilter.vrl4(), tokens)
    assert (content, reasoning, citations) == (CONTENT, REASONING, EXPECTED_CITATIONS)
    end_of_thinking = VRL4_OUTPUT.index("<|END_THINKING|>") + len("<|END_THINKING|>")
    assert all(flags[:end_of_thinking - 1])
    assert not any(flags[end_of_thinking:])


def test_whole_output_operations_agree_with_streaming():
    tokens = cut(VRL4_OUTPUT, random.Random(7))
    for result in (PyFilter.vrl4().process_full(tokens),
                   PyFilter.vrl4().process_full_text(VRL4_OUTPUT)):
        assert (result.content, result.reasoning) == (CONTENT, REASONING)
        assert [(c.start_index, c.end_index, c.text) for c in result.citations] == [
            c[:3] for c in EXPECTED_CITATIONS]


def test_whole_output_operations_end_the_stream():
    for run in (lambda f: f.process_full(["<|START_TEXT|>Hi"]),
                lambda f: f.process_full_text("<|START_TEXT|>Hi")):
        f = PyFilter.vrl4()
        assert run(f).content == "Hi"
        after = f.write_decoded(" more")
        assert after.content is None and after.reasoning is None


def test_unclosed_citation_is_released_at_the_end():
    # The open citation's text streams as it comes ("x"); the rest is released verbatim by the
    # final flush, and no citation is made up for it.
    result = PyFilter.vrl4().process_full(["<|START_TEXT|>Hi <co>x", "y"])
    assert result.content == "Hi xy"
    assert result.citations == []


STOPS = [
    # (options, tokens, content of each write, content of the flush)
    (PyFilterOptions().with_inclusive_stops(["STOP"]), ["abc S", "TO", "P tail"],
     [None, None, "abc STOP"], None),
    (PyFilterOptions().with_exclusive_stops(["STOP"]), ["abc S", "TO", "P tail"],
     [None, None, "abc "], None),
    # A stop sequence that never completes is released as text at the end.
    (PyFilterOptions().with_exclusive_stops(["STOP"]), ["abc S", "TO"], [None, None], "abc STO"),
    # Stops inside a format-4 answer; the reasoning before them is unaffected.
    (PyFilterOptions().vrl4().with_exclusive_stops(["<|END_RESPONSE|>"]),
     ["<|END_THINKING|>", "<|START_RESPONSE|>", "Done.", "<|END_RESPONSE|>", "junk"],
     [None, None, "Done.", None, None], None),
]


@pytest.mark.parametrize("options, tokens, writes, flush", STOPS)
def test_stops(options, tokens, writes, flush):
    f = PyFilter(options)
    assert [f.write_decoded(t).content for t in tokens] == writes
    assert f.flush_partials().content == flush


def test_search_queries_whole_and_streamed():
    text = "ignored Search: weather paris|||train times\nmuseum hours"
    whole = PyFilter(PyFilterOptions().search_query()).process_full_text(text)
    assert [(q.index, q.text) for q in whole.search_queries] == [
        (0, "weather paris"), (1, "train times"), (2, "museum hours")]
    assert whole.content is None
    for seed in range(3):
        f = PyFilter(PyFilterOptions().search_query())
        _, _, _, queries, _ = stream(f, cut(text, random.Random(seed), 1, 4))
        merged = {}
        for index, fragment in queries:
            merged[index] = merged.get(index, "") + fragment
        assert merged == {0: "weather paris", 1: "train times", 2: "museum hours"}


def test_classify_content_chunks():
    tokens = ["<|START_THINKING|>", "a", "<|END_THINKING|>", "Hi", " ", "there"]
    assert PyFilter.vrl4().classify_content_chunks(tokens) == [
        False, False, False, True, False, True]
    assert PyFilter.vrl4().classify_content_chunks([]) == []


def test_no_tools_and_remove_token():
    f = PyFilter(PyFilterOptions().vrl4().no_tools())
    result = f.process_full_text("<|START_THINKING|>a <|START_ACTION|>b<|END_THINKING|>c")
    assert result.reasoning == "a <|START_ACTION|>b"
    assert result.content == "c"
    kept = PyFilter(PyFilterOptions().vrl4().remove_token("<|START_THINKING|>"))
    assert kept.process_full_text("<|START_THINKING|>x").reasoning == "<|START_THINKING|>x"


def test_start_in_answer_after_the_preset():
    f = PyFilter(PyFilterOptions().vrl4().start_in_answer())
    assert not f.is_reasoning()
    assert f.write_decoded("Hello").content == "Hello"
    before = PyFilter(PyFilterOptions().start_in_answer().vrl4())
    assert before.is_reasoning()
