"""Tool calls through PyFilter: every markup, streamed in pieces or given whole."""

import json
import random

import pytest

from tarvex_quenlo import PyFilter, PyFilterOptions

ARGS = {"q": 'caf\u00e9 "late" & <b>', "n": 3, "tags": ["x", "y"], "opt": {"z": None, "w": [1.5]}}


def escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def vrl4_block(calls: list[tuple[str, str, dict]]) -> str:
    items = ",\n".join(
        f'    {{"tool_call_id": "{i}", "tool_name": "{n}", "parameters": {json.dumps(a, ensure_ascii=False)}}}'
        for i, n, a in calls
    )
    return f"<|START_ACTION|>[\n{items}\n]<|END_ACTION|>"


def nested_value(name: str | None, value) -> str:
    attr = f' name="{name}"' if name is not None else ""
    if isinstance(value, dict):
        inner = "".join(nested_value(k, v) for k, v in value.items())
        return f'<xelt:value{attr} type="dict">{inner}</xelt:value>\n'
    if isinstance(value, list):
        inner = "".join(nested_value(None, v) for v in value)
        return f'<xelt:value{attr} type="list">{inner}</xelt:value>\n'
    if isinstance(value, str):
        return f'<xelt:value{attr} type="raw">{value}</xelt:value>\n'
    return f'<xelt:value{attr} type="json">{json.dumps(value)}</xelt:value>\n'


def vrl5_block(calls: list[tuple[str, str, dict]], markup: str) -> str:
    out = "<xelt:tool_calls>\n"
    for i, n, a in calls:
        out += f'<xelt:tool_call id="{i}" name="{n}">\n'
        for k, v in a.items():
            if markup == "nested":
                out += nested_value(k, v)
                continue
            body = v if isinstance(v, str) else json.dumps(v)
            if markup == "strict":
                body = escape(body)
            out += f'<xelt:tool_param name="{k}" string="{str(isinstance(v, str)).lower()}">{body}</xelt:tool_param>\n'
        out += "</xelt:tool_call>\n"
    return out + "</xelt:tool_calls>"


MARKUPS = {
    "vrl4": (lambda: PyFilterOptions().vrl4(), lambda calls: vrl4_block(calls)),
    "nested": (lambda: PyFilterOptions().vrl5(), lambda calls: vrl5_block(calls, "nested")),
    "flat": (lambda: PyFilterOptions().vrl5().xelt_nested_xml(False), lambda calls: vrl5_block(calls, "flat")),
    "strict": (
        lambda: PyFilterOptions().vrl5().xelt_nested_xml(False).xelt_decode_xml_text(True),
        lambda calls: vrl5_block(calls, "strict"),
    ),
}


def merged_stream(options: PyFilterOptions, tokens: list[str]) -> dict[int, dict]:
    """Write token by token and merge the per-token fragments the way a caller would."""
    f = PyFilter(options)
    calls: dict[int, dict] = {}
    results = [f.write_decoded(t) for t in tokens] + [f.flush_partials()]
    for r in results:
        for c in r.tool_calls:
            call = calls.setdefault(c.index, {"id": "", "name": "", "arguments": "", "params": []})
            call["id"] = c.id or call["id"]
            call["name"] = c.name or call["name"]
            call["arguments"] += c.arguments
            for p in c.processed_params:
                if call["params"] and call["params"][-1][0] == p.name:
                    call["params"][-1][1] += p.value_delta
                else:
                    call["params"].append([p.name, p.value_delta])
    return calls


def cuts(text: str, rng: random.Random) -> list[list[str]]:
    chars = list(text)
    pieces = []
    i = 0
    while i < len(text):
        n = rng.randint(1, 9)
        pieces.append(text[i : i + n])
        i += n
    return [chars, pieces, [text]]


@pytest.mark.parametrize("markup", list(MARKUPS))
@pytest.mark.parametrize("processed", [False, True])
def test_calls_stream_the_same_however_cut(markup, processed):
    make_options, render = MARKUPS[markup]
    calls = [("0", "search", ARGS), ("1", "calendar", {"date": "2026-12-14"})]
    text = "<|START_THINKING|>Look.<|END_THINKING|>" + render(calls)

    def options():
        o = make_options()
        return o.stream_processed_params() if processed else o

    whole = PyFilter(options()).process_full_text(text)
    assert [(c.index, c.id, c.name) for c in whole.tool_calls] == [(0, "0", "search"), (1, "1", "calendar")]
    for call, (_, _, args) in zip(whole.tool_calls, calls):
        if processed:
            assert call.arguments == ""
            assert [(p.name, json.loads(p.value_delta)) for p in call.processed_params] == list(args.items())
        else:
            assert call.processed_params == []
            assert json.loads(call.arguments) == args
    expected = {
        c.index: {
            "id": c.id,
            "name": c.name,
            "arguments": c.arguments,
            "params": [[p.name, p.value_delta] for p in c.processed_params],
        }
        for c in whole.tool_calls
    }
    rng = random.Random(3)
    for tokens in cuts(text, rng):
        assert merged_stream(options(), tokens) == expected


def test_vrl4_call_without_parameters_has_object_arguments():
    text = vrl4_block([("0", "now", {}), ("1", "echo", {"x": 1})])
    for tokens in ([text], list(text)):
        result = PyFilter(PyFilterOptions().vrl4()).process_full(tokens)
        assert [json.loads(c.arguments) for c in result.tool_calls] == [{}, {"x": 1}]


def test_indices_continue_across_action_blocks():
    text = (
        vrl4_block([("a", "first", {"x": 1})])
        + "<|START_RESPONSE|>ok<|END_RESPONSE|>"
        + vrl4_block([("b", "second", {"y": 2})])
    )
    result = PyFilter(PyFilterOptions().vrl4()).process_full(list(text))
    assert [(c.index, c.id, c.name) for c in result.tool_calls] == [(0, "a", "first"), (1, "b", "second")]
    assert result.content == "ok"
