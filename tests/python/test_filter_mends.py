"""Outputs whose result must not depend on where the output was cut or where it ended: stops at
the very end, blanks before an inclusive stop, and the release after the reasoning end token."""

import pytest

from tarvex_quenlo import PyFilter, PyFilterOptions


def content_of(result):
    return result.content


@pytest.mark.parametrize(
    "options, text, content",
    [
        # A stop that is also the start of a longer stop, with the output ending right there.
        (PyFilterOptions().with_exclusive_stops(["Observation", "Observation:"]),
         "Thought: x Observation", "Thought: x "),
        (PyFilterOptions().with_exclusive_stops(["Observation", "Observation:"]),
         "Thought: x Observation: y", "Thought: x "),
        # A stop that is the start of a special token, with the output ending there.
        (PyFilterOptions().vrl3().with_inclusive_stops(["<|END"]), "ok <|END_RESP", "ok <|END"),
        # The blank before an inclusive stop is text before the stop, not the section's end.
        (PyFilterOptions().vrl4().with_inclusive_stops(["STOP"]),
         "<|END_THINKING|>a b STOP tail", "a b STOP"),
    ],
)
def test_stops_decide_the_same_however_the_output_is_cut(options, text, content):
    assert PyFilter(options).process_full_text(text).content == content
    assert PyFilter(options).process_full(list(text)).content == content
    streamed = PyFilter(options)
    parts = [streamed.write_decoded(ch).content for ch in text]
    parts.append(streamed.flush_partials().content)
    assert "".join(p for p in parts if p) == content


def test_release_after_reasoning_end_skips_text_already_streamed_from_a_citation():
    options = PyFilterOptions().vrl4().no_tools()
    tokens = ["think<|END_THINKING|> <co>abc", " def</co: 0:[1]>"]
    whole = PyFilter(options).process_full_text("".join(tokens))
    cut = PyFilter(options).process_full(tokens)
    assert whole.content == " abc def"
    assert cut.content == whole.content
    assert [(c.start_index, c.end_index, c.text) for c in cut.citations] == [(1, 8, "abc def")]
    assert [(c.start_index, c.end_index, c.text) for c in whole.citations] == [(1, 8, "abc def")]
