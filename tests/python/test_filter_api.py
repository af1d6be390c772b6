"""The Python surface of the filter classes: module table, signatures, docstrings, reprs,
argument errors, immutability of options and the borrow guard."""

import inspect
import sys

import pytest

import tarvex_quenlo as tq
from tarvex_quenlo import PyFilter, PyFilterOptions


def test_module_table_in_order():
    public = [name for name in vars(tq) if not name.startswith("_")]
    assert public == [
        "PyFilterOptions",
        "PyFilter",
        "AccumulatedToolCall",
        "FilterAggregatedResult",
        "SearchQueryDelta",
        "render_vrl3",
        "render_vrl4",
        "render_vrl5",
        "parse_vision_generation",
        "process_full_text_batch",
        "render_vrl3_batch",
        "render_vrl4_batch",
        "render_vrl5_batch",
    ]
    # The reconstructors that pickled options and results name.
    assert [name for name in vars(tq) if name.startswith("_") and not name.startswith("__")] == [
        "_restore_options", "_restore_result"]
    for hidden in ("FilterCitation", "Source", "FilterToolParameter"):
        assert not hasattr(tq, hidden)


def test_class_names_carry_no_module_path():
    for cls in (PyFilterOptions, PyFilter, tq.AccumulatedToolCall, tq.FilterAggregatedResult,
                tq.SearchQueryDelta):
        assert repr(cls) == f"<class '{cls.__name__}'>"


METHODS = [
    # (callable, text signature, first docstring line)
    (PyFilterOptions, "()", "Configuration builder for creating filters."),
    (PyFilterOptions.vrl3, "($self)", "Configure for Vorrel 3 format."),
    (PyFilterOptions.vrl4, "($self)", "Configure for Vorrel 4 format."),
    (PyFilterOptions.vrl5, "($self)", "Configure for Vorrel 5 format (xelt-tagged tool calls)."),
    (PyFilterOptions.rag, "($self)", "Configure for RAG format."),
    (PyFilterOptions.multi_hop, "($self)", "Configure for multi-hop reasoning format."),
    (PyFilterOptions.search_query, "($self)", "Configure for search query extraction."),
    (PyFilterOptions.no_tools, "($self)",
     "Reasoning-only filter: tool markup is plain text, and bytes still held"),
    (PyFilterOptions.start_in_answer, "($self)",
     "Start parsing in grounded-answer (content) mode instead of the preset default."),
    (PyFilterOptions.stream_non_grounded_answer, "($self)",
     "Enable streaming of non-grounded answers."),
    (PyFilterOptions.stream_tool_actions, "($self)", "Enable streaming of tool actions."),
    (PyFilterOptions.stream_processed_params, "($self)",
     "Enable streaming of processed tool parameters."),
    (PyFilterOptions.with_left_trimmed, "($self)", "Enable left trimming of whitespace."),
    (PyFilterOptions.with_right_trimmed, "($self)", "Enable right trimming of whitespace."),
    (PyFilterOptions.with_chunk_size, "($self, size)", "Set the chunk size for output batching."),
    (PyFilterOptions.with_inclusive_stops, "($self, stops)", "Add inclusive stop sequences."),
    (PyFilterOptions.with_exclusive_stops, "($self, stops)", "Add exclusive stop sequences."),
    (PyFilterOptions.remove_token, "($self, token)", "Remove a special token from the token map."),
    (PyFilterOptions.xelt_decode_xml_text, "($self, enabled)",
     "Enable or disable XML entity decoding for xelt parameter bodies."),
    (PyFilterOptions.xelt_nested_xml, "($self, enabled)",
     "Enable or disable nested `<xelt:value>` xelt parameter parsing."),
    (PyFilter, "(options)", "Streaming filter for parsing Tarvex model outputs."),
    (PyFilter.vrl3, "(chunk_size=None)", "Create a filter for Vorrel 3 format."),
    (PyFilter.vrl4, "(chunk_size=None)", "Create a filter for Vorrel 4 format."),
    (PyFilter.vrl5, "(chunk_size=None)",
     "Create a filter for Vorrel 5 format (xelt-tagged tool calls)."),
    (PyFilter.write_decoded, "($self, decoded_token)",
     "Process a decoded token and return an aggregated result."),
    (PyFilter.flush_partials, "($self)", "Flush any buffered partial outputs."),
    (PyFilter.process_full, "($self, token_strings)",
     "Process a complete output token-by-token and return a single result"),
    (PyFilter.process_full_text, "($self, text)",
     "Process a complete model output string in one call."),
    (PyFilter.classify_content_chunks, "($self, token_strings)",
     "Classify decoded chunks by whether they emit content."),
    (PyFilter.is_reasoning, "($self)", "Whether the filter is currently inside a reasoning block."),
    (tq.parse_vision_generation, "(text)",
     "Parse a complete parse-model generation with interleaved `[visual_element]` blocks."),
]


@pytest.mark.parametrize("obj, signature, summary", METHODS,
                         ids=[m[0].__qualname__ for m in METHODS])
def test_text_signature_and_docstring(obj, signature, summary):
    assert obj.__text_signature__ == signature
    assert obj.__doc__.splitlines()[0] == summary
    # inspect understands every signature (help() relies on it); $self becomes a bound self.
    params = list(inspect.signature(obj).parameters)
    expected = [p.split("=")[0] for p in signature.strip("()").split(", ") if p]
    assert params == [p.lstrip("$") for p in expected]


def test_docstrings_that_go_on():
    assert "chunk_size" in PyFilter.vrl4.__doc__
    assert "default 1" in PyFilter.vrl4.__doc__
    assert "vrl5-strict" in PyFilterOptions.xelt_decode_xml_text.__doc__
    assert "vrl5-no-escape" in PyFilterOptions.xelt_nested_xml.__doc__
    doc = tq.parse_vision_generation.__doc__
    assert "Unary only \u2014 pass the full generation text." in doc
    assert "segments" in doc and "ValueError" in doc


def test_reprs():
    assert repr(PyFilterOptions()) == "PyFilterOptions(...)"
    assert repr(PyFilterOptions().vrl4().with_chunk_size(3)) == "PyFilterOptions(...)"
    assert repr(PyFilter.vrl3()) == 'PyFilter("vrl3")'
    assert repr(PyFilter.vrl4()) == 'PyFilter("vrl4")'
    assert repr(PyFilter.vrl5(chunk_size=2)) == 'PyFilter("vrl5")'
    assert repr(PyFilter(PyFilterOptions())) == 'PyFilter("custom")'
    assert repr(PyFilter(PyFilterOptions().vrl4())) == 'PyFilter("custom")'


ARGUMENT_ERRORS = [
    # (call, exception, text that must appear in the message)
    (lambda: PyFilterOptions().with_chunk_size("4"), TypeError, "'size'"),
    (lambda: PyFilterOptions().with_chunk_size(4.0), TypeError, "'size'"),
    (lambda: PyFilterOptions().with_chunk_size(), TypeError, "'size'"),
    (lambda: PyFilterOptions().with_chunk_size(-1), OverflowError, "'size'"),
    (lambda: PyFilterOptions().with_chunk_size(2**64), OverflowError, "'size'"),
    (lambda: PyFilterOptions().with_inclusive_stops("STOP"), TypeError, "'stops'"),
    (lambda: PyFilterOptions().with_exclusive_stops(b"STOP"), TypeError, "'stops'"),
    (lambda: PyFilterOptions().with_exclusive_stops(["a", 1]), TypeError, "'stops'"),
    (lambda: PyFilterOptions().with_inclusive_stops(None), TypeError, "'stops'"),
    (lambda: PyFilterOptions().with_inclusive_stops({"a": 1}), TypeError, "'stops'"),
    (lambda: PyFilterOptions().remove_token(None), TypeError, "'token'"),
    (lambda: PyFilterOptions().xelt_decode_xml_text(1), TypeError, "'enabled'"),
    (lambda: PyFilterOptions().xelt_nested_xml("yes"), TypeError, "'enabled'"),
    (lambda: PyFilterOptions().xelt_nested_xml(), TypeError, "'enabled'"),
    (lambda: PyFilterOptions(1), TypeError, "PyFilterOptions() takes no arguments"),
    (lambda: PyFilterOptions().vrl4(1), TypeError, "takes no arguments"),
    (lambda: PyFilter(), TypeError, "'options'"),
    (lambda: PyFilter(None), TypeError, "'options'"),
    (lambda: PyFilter({"preset": "vrl4"}), TypeError, "'options'"),
    (lambda: PyFilter(PyFilterOptions(), PyFilterOptions()), TypeError, "at most 1 argument"),
    (lambda: PyFilter.vrl4("8"), TypeError, "'chunk_size'"),
    (lambda: PyFilter.vrl3(chunk_size=-5), OverflowError, "'chunk_size'"),
    (lambda: PyFilter.vrl5(chunk_size=2**70), OverflowError, "'chunk_size'"),
    (lambda: PyFilter.vrl4(chunk_sise=2), TypeError, "unexpected keyword argument 'chunk_sise'"),
    (lambda: PyFilter.vrl4().write_decoded(b"hi"), TypeError, "'decoded_token'"),
    (lambda: PyFilter.vrl4().write_decoded(), TypeError, "'decoded_token'"),
    (lambda: PyFilter.vrl4().write_decoded("a", decoded_token="b"), TypeError,
     "multiple values for argument 'decoded_token'"),
    (lambda: PyFilter.vrl4().process_full("abc"), TypeError, "'token_strings'"),
    (lambda: PyFilter.vrl4().process_full(["a", None]), TypeError, "'token_strings'"),
    (lambda: PyFilter.vrl4().process_full_text(["a"]), TypeError, "'text'"),
    (lambda: PyFilter.vrl4().classify_content_chunks(7), TypeError, "'token_strings'"),
    (lambda: PyFilter.vrl4().flush_partials(1), TypeError, "takes no arguments"),
]


@pytest.mark.parametrize("call, exc, text", ARGUMENT_ERRORS)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


def test_arguments_by_keyword():
    options = PyFilterOptions().with_chunk_size(size=2).remove_token(token="x")
    options = options.with_inclusive_stops(stops=("END",)).xelt_nested_xml(enabled=False)
    f = PyFilter(options=options)
    assert f.write_decoded(decoded_token="a").content is None  # chunk size 2 holds one write
    assert f.process_full_text(text="bEND tail").content == "abEND"


def test_lone_surrogate_is_refused_not_mangled():
    with pytest.raises(UnicodeEncodeError):
        PyFilter.vrl4().write_decoded("\udc80")


def test_options_methods_leave_the_receiver_unchanged():
    base = PyFilterOptions()
    derived = base.vrl3()
    assert derived is not base
    base.vrl4()  # discarded: no effect
    base.with_inclusive_stops(["<|START_THINKING|>"])
    # Default options: no special tokens, every write's text comes out as it is.
    plain = PyFilter(base)
    assert plain.write_decoded("<|START_THINKING|>x").content == "<|START_THINKING|>x"
    # The derived options carry the preset: the same text is a special token then reasoning.
    # (The format-3 preset starts in the answer; the thinking token switches to reasoning.)
    preset = PyFilter(derived)
    result = preset.write_decoded("<|START_THINKING|>x")
    assert result.content is None and result.reasoning == "x"


def test_one_options_object_seeds_independent_filters():
    options = PyFilterOptions().vrl4()
    a = PyFilter(options)
    b = PyFilter(options)
    a.write_decoded("<|END_THINKING|>")
    assert not a.is_reasoning()
    assert b.is_reasoning()


def test_factory_applies_chunk_size_after_the_preset():
    f = PyFilter.vrl3(chunk_size=10)
    contents = [f.write_decoded(f"w{i} ").content for i in range(10)]
    assert contents[:9] == [None] * 9
    assert contents[9] == "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9"
    # None keeps the preset's chunk size: every write is handed on.
    assert PyFilter.vrl3(chunk_size=None).write_decoded("w0").content == "w0"


def test_classes_are_final_and_result_classes_have_no_constructor():
    for cls in (PyFilter, PyFilterOptions, tq.FilterAggregatedResult, tq.AccumulatedToolCall,
                tq.SearchQueryDelta):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for cls in (tq.FilterAggregatedResult, tq.AccumulatedToolCall, tq.SearchQueryDelta):
        with pytest.raises(TypeError, match=f"cannot create '{cls.__name__}' instances"):
            cls()


def test_filter_and_options_take_no_new_attributes():
    for obj in (PyFilter.vrl4(), PyFilterOptions()):
        with pytest.raises(AttributeError):
            obj.kind = "other"


def test_arguments_are_converted_before_the_filter_is_borrowed():
    """Converting a caller's sequence runs the caller's code; that code may use the filter, since
    the filter is borrowed only once the arguments are read. (Re-entry from inside the filter, which
    the guard refuses, is covered by the logging tests.)"""
    f = PyFilter.vrl4()
    seen = []

    class Tokens:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i > 0:
                raise IndexError
            seen.append(f.is_reasoning())
            seen.append(repr(f))
            return "<|END_THINKING|>"

    assert f.process_full(Tokens()).content is None
    assert seen == [True, 'PyFilter("vrl4")']
    assert not f.is_reasoning()


def test_import_in_a_subinterpreter_raises_import_error():
    interpreters = pytest.importorskip(
        "_xxsubinterpreters", reason="this Python has no low-level subinterpreter module")

    interp = interpreters.create()
    try:
        script = (
            "import sys\n"
            f"sys.path[:] = {sys.path!r}\n"
            "try:\n"
            "    import tarvex_quenlo\n"
            "except ImportError as e:\n"
            "    assert type(e) is ImportError and 'interpreter' in str(e), repr(e)\n"
            "else:\n"
            "    raise AssertionError('import succeeded')\n"
        )
        interpreters.run_string(interp, script)
    finally:
        interpreters.destroy(interp)
    # The refusal left the main interpreter's module working.
    assert PyFilter.vrl4().process_full_text("<|END_THINKING|>ok").content == "ok"


def test_panic_exception_bypasses_exception_handlers():
    # Internal failures surface as the module's panic exception, which is not a module attribute:
    # find it among BaseException's direct subclasses.
    (panic,) = [cls for cls in BaseException.__subclasses__()
                if cls.__module__ == "tarvex_quenlo"]
    assert panic.__bases__ == (BaseException,)
    assert not issubclass(panic, Exception)
    assert panic.__doc__.splitlines()[0] == "An internal failure of the library."
