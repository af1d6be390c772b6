"""The `quenlo filter` and `quenlo demo` subcommands."""

import json

import pytest

VRL4_OUTPUT = (
    "Let me check.<|END_THINKING|><|START_RESPONSE|>It is <co>sunny</co: 0:[1]> in "
    "caf\u00e9s.<|END_RESPONSE|>ignored"
)


def merged(stdout: bytes) -> dict:
    content, reasoning, citations, queries = "", "", [], []
    for line in stdout.decode().splitlines():
        obj = json.loads(line)
        assert obj, "empty results are not printed"
        content += obj.get("content", "")
        reasoning += obj.get("reasoning", "")
        citations += obj.get("citations", [])
        queries += obj.get("search_queries", [])
    return {"content": content, "reasoning": reasoning, "citations": citations, "queries": queries}


def test_filter_streams_text_in_small_tokens(quenlo):
    proc = quenlo("filter", "--preset", "vrl4", input=VRL4_OUTPUT.encode())
    assert proc.returncode == 0, proc.stderr
    assert len(proc.stdout.splitlines()) > 3  # the text was cut into several tokens
    got = merged(proc.stdout)
    assert got["reasoning"] == "Let me check."
    assert got["content"] == "It is sunny in caf\u00e9s."
    assert got["citations"] == [
        {
            "start_index": 6,
            "end_index": 11,
            "text": "sunny",
            "sources": [{"tool_call_index": 0, "tool_result_indices": [1]}],
            "is_thinking": False,
        }
    ]


def test_filter_reads_token_lists_and_files(quenlo, tmp_path):
    path = tmp_path / "tokens.json"
    path.write_text(json.dumps(["Search: a", " b|||c", "\n", "d"]))
    proc = quenlo("filter", "--preset=search-query", "--tokens", str(path))
    assert proc.returncode == 0, proc.stderr
    queries = merged(proc.stdout)["queries"]
    assert [(q["index"], q["text"]) for q in queries] == [(0, "a"), (0, " b"), (1, "c"), (2, "d")]


@pytest.mark.parametrize(
    "args, stdin, message",
    [
        (["--preset", "vrl9"], b"x", "unknown preset 'vrl9'"),
        ([], b"x", "--preset is required"),
        (["--preset", "vrl4", "--tokens"], b"[1, 2]", "JSON list of strings"),
        (["--preset", "vrl4", "--tokens"], b"{not json", "not valid JSON"),
        (["--preset", "vrl4", "/nonexistent/output.txt"], b"", "cannot read /nonexistent/output.txt"),
        (["--preset", "vrl4", "--bogus"], b"", "unknown option --bogus"),
    ],
)
def test_filter_errors_are_one_line_and_print_nothing(quenlo, args, stdin, message):
    proc = quenlo("filter", *args, input=stdin)
    assert proc.returncode != 0
    assert proc.stdout == b""
    err = proc.stderr.decode()
    assert message in err
    assert err.count("\n") == 1


def test_demo_shows_reasoning_answer_and_citations(quenlo):
    proc = quenlo("demo")
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.decode()
    assert "\x1b[" not in out  # no colours when not on a terminal
    assert "reasoning:" in out and "answer:" in out
    assert "It's sunny in Paris[2] today" in out
    assert '"a high of 24 \u00b0C" at characters 32..47 of the answer, tool call 0 result 1' in out


def test_unknown_command(quenlo):
    proc = quenlo("frobnicate")
    assert proc.returncode != 0
    assert "unknown command 'frobnicate'" in proc.stderr.decode()
