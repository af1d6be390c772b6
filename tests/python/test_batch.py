"""The batch calls: the same results as the single calls, in order, whatever the thread count;
errors that name the failing item; log records from the worker threads."""

import logging
import random

import pytest

import tarvex_quenlo as tq
from tarvex_quenlo import PyFilter, PyFilterOptions

PIECES = [
    "<|START_THINKING|>Compare <co>the totals</co: 0:[0]> with the averages.<|END_THINKING|>",
    "<|START_TEXT|>Z\u00fcrich had <co>1,234 mm</co: 0:[0],1:[2]> of rain \U0001f327.<|END_TEXT|>",
    '<|START_ACTION|>[{"tool_call_id": "0", "tool_name": "web", "parameters": {"q": "x"}}]'
    "<|END_ACTION|>",
    "<|START_TEXT|>cut <co>short",
    " trailing text <|END_TEXT|>",
    "<co>bad</co: 0:[x]>",  # the citation parser logs a warning for it
]


def corpus(n, seed=7):
    rng = random.Random(seed)
    return ["".join(rng.choice(PIECES) for _ in range(rng.randint(0, 5))) for _ in range(n)]


@pytest.mark.parametrize("options", [
    PyFilterOptions().vrl4(),
    PyFilterOptions().vrl4().stream_processed_params().with_exclusive_stops(["<|END_TEXT|>"]),
    PyFilterOptions().vrl3(),
    PyFilterOptions().vrl5().no_tools(),
], ids=["vrl4", "vrl4 params stop", "vrl3", "vrl5 no_tools"])
def test_batch_results_equal_single_calls_in_order(options):
    texts = corpus(300)
    expected = [PyFilter(options).process_full_text(t) for t in texts]
    for threads in (None, 1, 2, 5, 1000):
        assert tq.process_full_text_batch(options, texts, threads=threads) == expected, threads
    assert tq.process_full_text_batch(options, tuple(texts[:3]), 2) == expected[:3]
    assert tq.process_full_text_batch(options, []) == []


def test_batch_does_not_change_its_inputs():
    options = PyFilterOptions().vrl4()
    texts = corpus(20)
    before = (options.__reduce__(), list(texts))
    tq.process_full_text_batch(options, texts)
    assert (options.__reduce__(), texts) == before


class StrSubclass(str):
    pass


def test_batch_argument_errors_name_the_argument_and_item():
    options = PyFilterOptions().vrl4()
    cases = [
        (("opts", ["a"]), {}, TypeError,
         "process_full_text_batch() argument 'options' must be PyFilterOptions, not str"),
        ((options, "abc"), {}, TypeError,
         "process_full_text_batch() argument 'texts' must be a sequence of str, not str"),
        ((options, 3), {}, TypeError,
         "process_full_text_batch() argument 'texts' must be a sequence of str, not int"),
        ((options, ["a", "b", None]), {}, TypeError,
         "process_full_text_batch() argument 'texts' item 2 must be str, not NoneType"),
        ((options, ["a"]), {"threads": 0}, ValueError,
         "process_full_text_batch() argument 'threads' must be at least 1"),
        ((options, ["a"]), {"threads": -1}, OverflowError, "argument 'threads'"),
        ((options, ["a"]), {"threads": "2"}, TypeError,
         "process_full_text_batch() argument 'threads' must be int, not str"),
        ((options,), {}, TypeError, "missing required argument 'texts'"),
    ]
    for args, kwargs, error, message in cases:
        with pytest.raises(error) as raised:
            tq.process_full_text_batch(*args, **kwargs)
        assert message in str(raised.value), str(raised.value)

    with pytest.raises(UnicodeEncodeError) as raised:
        tq.process_full_text_batch(options, ["a", "b", "\ud800"])
    assert raised.value.__notes__ == ["in texts[2]"]
    # A subclass of str is text like any other.
    assert tq.process_full_text_batch(options, [StrSubclass("<|START_TEXT|>x")])[0].content == "x"


def test_log_records_from_worker_threads_reach_python_logging(caplog):
    # Records are written from the native threads, which take the interpreter lock to log; the
    # call holding it would deadlock here.
    texts = [PIECES[5]] * 50 + [PIECES[1]] * 50
    with caplog.at_level(logging.WARNING, logger="tarvex_quenlo"):
        tq.process_full_text_batch(PyFilterOptions().vrl3(), texts, threads=4)
    batch = sorted(r.getMessage() for r in caplog.records)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="tarvex_quenlo"):
        for text in texts:
            PyFilter(PyFilterOptions().vrl3()).process_full_text(text)
    assert batch == sorted(r.getMessage() for r in caplog.records)
    assert len(batch) == 50


def request(i):
    """A varied chat request: turns, documents and tools depend on i."""
    messages = [{"role": "user", "content": [{"type": "text", "text": f"Question {i}: caf\u00e9?"}]}]
    if i % 3 == 1:
        messages += [
            {"role": "chatbot", "tool_calls": [{"id": f"c{i}", "name": "search",
                                                "parameters": '{"q": "x"}'}]},
            {"role": "tool", "tool_call_id": f"c{i}",
             "content": [{"type": "document", "document": {"text": f"result {i}"}}]},
        ]
    config = {"messages": messages}
    if i % 2:
        config["documents"] = [{"title": "Doc", "text": "x" * (i % 50)}]
    if i % 5 == 0:
        config["available_tools"] = [{"name": "search", "description": "Web search",
                                      "parameters": {"type": "object", "properties": {}}}]
    return config


RENDERS = [(tq.render_vrl3, tq.render_vrl3_batch), (tq.render_vrl4, tq.render_vrl4_batch),
           (tq.render_vrl5, tq.render_vrl5_batch)]


@pytest.mark.parametrize("single,batch", RENDERS, ids=["vrl3", "vrl4", "vrl5"])
def test_render_batch_equals_single_calls_in_order(single, batch):
    configs = [request(i) for i in range(60)]
    expected = [single(c) for c in configs]
    assert len(set(expected)) == len(expected)
    for threads in (None, 1, 3):
        assert batch(configs, threads=threads) == expected
        assert batch(configs, threads, "return") == expected
    assert batch([]) == []


BAD_ROLE = {"messages": [{"role": "bogus", "content": []}]}
BAD_VALUE = {"messages": b"x"}
BAD_TEMPLATE = {"messages": [], "use_jinja": True, "template_jinja": "{% if %}"}


def single_error(config):
    with pytest.raises(ValueError) as raised:
        tq.render_vrl4(config)
    return str(raised.value)


def test_render_batch_errors_name_the_first_failing_index():
    good = request(0)
    for bad in (BAD_ROLE, BAD_VALUE, BAD_TEMPLATE):
        text = single_error(bad)
        assert text.startswith(("Invalid config: ", "Render error: "))
        with pytest.raises(ValueError) as raised:
            tq.render_vrl4_batch([good, good, good, bad, good, bad], threads=2)
        assert str(raised.value) == "configs[3]: " + text
    # The first failure in order wins, whether it fails in reading or in rendering.
    for first, second in ((BAD_TEMPLATE, BAD_ROLE), (BAD_ROLE, BAD_TEMPLATE)):
        with pytest.raises(ValueError) as raised:
            tq.render_vrl4_batch([good, first, second])
        assert str(raised.value) == "configs[1]: " + single_error(first)


def test_render_batch_can_return_error_texts_in_place():
    good = request(4)
    out = tq.render_vrl4_batch([BAD_ROLE, good, BAD_TEMPLATE, BAD_VALUE, good], errors="return")
    assert out == [single_error(BAD_ROLE), tq.render_vrl4(good), single_error(BAD_TEMPLATE),
                   single_error(BAD_VALUE), tq.render_vrl4(good)]


def test_render_batch_argument_errors():
    cases = [
        (([request(0), None],), {}, TypeError,
         "render_vrl4_batch() argument 'configs' item 1 must be dict, not NoneType"),
        (([request(0), None],), {"errors": "return"}, TypeError, "item 1 must be dict"),
        ((request(0),), {}, TypeError,
         "render_vrl4_batch() argument 'configs' must be a sequence of dict, not dict"),
        (([],), {"errors": "ignore"}, ValueError,
         "render_vrl4_batch() argument 'errors' must be \"raise\" or \"return\", not 'ignore'"),
        (([],), {"threads": 0}, ValueError, "argument 'threads' must be at least 1"),
    ]
    for args, kwargs, error, message in cases:
        with pytest.raises(error) as raised:
            tq.render_vrl4_batch(*args, **kwargs)
        assert message in str(raised.value), str(raised.value)
