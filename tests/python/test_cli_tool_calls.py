"""Tool calls through `quenlo filter`: the markups of formats 4 and 5 and the parameter modes."""

import json

import pytest


def calls(stdout: bytes) -> dict[int, dict]:
    """Tool-call fragments of every printed result, merged per call as a caller would."""
    merged: dict[int, dict] = {}
    for line in stdout.decode().splitlines():
        for frag in json.loads(line).get("tool_calls", []):
            call = merged.setdefault(frag["index"], {"id": "", "name": "", "arguments": "", "params": []})
            call["id"] = frag.get("id", call["id"])
            call["name"] = frag.get("name", call["name"])
            call["arguments"] += frag.get("arguments", "")
            for p in frag.get("processed_params", []):
                if call["params"] and call["params"][-1][0] == p["name"]:
                    call["params"][-1][1] += p["value_delta"]
                else:
                    call["params"].append([p["name"], p["value_delta"]])
    return merged


ARGS = {"q": "a & b <c>", "n": 3, "tags": ["x", "y"], "opt": {"z": None}}

VRL4 = (
    '<|START_ACTION|>[\n    {"tool_call_id": "0", "tool_name": "search", "parameters": '
    + json.dumps(ARGS)
    + '}\n]<|END_ACTION|>'
)
NESTED = (
    '<xelt:tool_calls>\n<xelt:tool_call id="0" name="search">\n'
    '<xelt:value name="q" type="raw">a & b <c></xelt:value>\n'
    '<xelt:value name="n" type="json">3</xelt:value>\n'
    '<xelt:value name="tags" type="list"><xelt:value type="raw">x</xelt:value>'
    '<xelt:value type="raw">y</xelt:value></xelt:value>\n'
    '<xelt:value name="opt" type="dict"><xelt:value name="z" type="json">null</xelt:value>'
    "</xelt:value>\n</xelt:tool_call>\n</xelt:tool_calls>"
)


def flat(escape: bool) -> str:
    def body(value):
        text = value if isinstance(value, str) else json.dumps(value)
        return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;") if escape else text

    params = "".join(
        f'<xelt:tool_param name="{k}" string="{"true" if isinstance(v, str) else "false"}">{body(v)}'
        "</xelt:tool_param>\n"
        for k, v in ARGS.items()
    )
    return f'<xelt:tool_calls><xelt:tool_call id="0" name="search">\n{params}</xelt:tool_call></xelt:tool_calls>'


@pytest.mark.parametrize(
    "preset, flags, output",
    [
        ("vrl4", [], VRL4),
        ("vrl5", [], NESTED),
        ("vrl5", ["--no-nested"], flat(escape=False)),
        ("vrl5", ["--no-nested", "--decode-entities"], flat(escape=True)),
    ],
)
@pytest.mark.parametrize("processed", [False, True])
def test_tool_calls_stream_in_every_markup(quenlo, preset, flags, output, processed):
    extra = ["--processed-params"] if processed else []
    proc = quenlo("filter", "--preset", preset, *flags, *extra, input=output.encode())
    assert proc.returncode == 0, proc.stderr
    assert len(proc.stdout.splitlines()) > 3  # the calls arrived in pieces
    got = calls(proc.stdout)
    assert list(got) == [0]
    assert (got[0]["id"], got[0]["name"]) == ("0", "search")
    if processed:
        assert got[0]["arguments"] == ""
        assert [(name, json.loads(value)) for name, value in got[0]["params"]] == list(ARGS.items())
    else:
        assert got[0]["params"] == []
        assert json.loads(got[0]["arguments"]) == ARGS
