"""The `quenlo` command: its argument parser, help, error form and exit statuses, and the
`filter` and `demo` subcommands."""

import json
from pathlib import Path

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


def test_filter_stream_switches_show_plans_and_tool_calls(quenlo):
    output = (
        'Plan: look it up\nAction: ```json\n[{"tool_name": "search", "parameters": {"q": "x"}}]\n```'
    )
    quiet = quenlo("filter", "--preset", "multi-hop", input=output.encode())
    assert quiet.returncode == 0, quiet.stderr
    assert quiet.stdout == b""
    proc = quenlo("filter", "--preset", "multi-hop", "--stream-tool-actions", input=output.encode())
    assert proc.returncode == 0, proc.stderr
    lines = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    assert merged(proc.stdout)["reasoning"] == "look it up"
    names = [c["name"] for line in lines for c in line.get("tool_calls", []) if "name" in c]
    assert names == ["search"]


@pytest.mark.parametrize(
    "args, text, content",
    [
        (["--preset", "vrl4", "--exclusive-stop", "Observation", "--exclusive-stop=STOP"],
         "<|END_THINKING|>a b STOP c Observation", "a b"),
        (["--preset", "vrl4", "--inclusive-stop", "STOP"], "<|END_THINKING|>a b STOP c", "a b STOP"),
        (["--preset", "vrl4", "--chunk-size", "3"], "<|END_THINKING|>one two three", "one two three"),
        (["--preset", "rag", "--stream-non-grounded-answer"], "Answer: plain words", "plain words"),
        (["--preset", "vrl4", "--start-in-answer"], "straight <co>in</co: 0:[0]>", "straight in"),
        (["--preset", "vrl4", "--no-tools"],
         "<|END_THINKING|><|START_ACTION|>[]<|END_ACTION|>", "<|START_ACTION|>[]<|END_ACTION|>"),
        (["--preset", "search-query", "--start-in-answer", "--left-trimmed", "--right-trimmed"],
         "  padded  ", "padded"),
    ],
)
def test_filter_settings_flags(quenlo, args, text, content):
    proc = quenlo("filter", *args, input=text.encode())
    assert proc.returncode == 0, proc.stderr
    assert merged(proc.stdout)["content"] == content


def test_filter_help_lists_every_flag(quenlo):
    proc = quenlo("filter", "--help")
    assert proc.returncode == 0
    out = proc.stdout.decode()
    for flag in ("--stream-tool-actions", "--stream-non-grounded-answer", "--start-in-answer",
                 "--no-tools", "--left-trimmed", "--right-trimmed", "--chunk-size",
                 "--inclusive-stop", "--exclusive-stop"):
        assert flag in out


@pytest.mark.parametrize(
    "args, stdin, message",
    [
        (["--preset", "vrl9"], b"x", "unknown preset 'vrl9'"),
        ([], b"x", "--preset is required"),
        (["--preset", "vrl4", "--tokens"], b"[1, 2]", "JSON list of strings"),
        (["--preset", "vrl4", "--tokens"], b"{not json", "not valid JSON"),
        (["--preset", "vrl4", "/nonexistent/output.txt"], b"", "cannot read /nonexistent/output.txt"),
        (["--preset", "vrl4", "--bogus"], b"", "unknown option --bogus"),
        (["--preset", "vrl4", "--chunk-size", "two"], b"x", "--chunk-size needs a whole number"),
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


def _subcommands(quenlo) -> list[str]:
    out = quenlo("--help").stdout.decode()
    listed = out.split("commands:\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in listed.splitlines() if line.startswith("  ") and line[2] != " "]


def _flags(help_text: str) -> list[str]:
    options = help_text.split("options:\n", 1)[1]
    return [line.split()[0] for line in options.splitlines() if line.startswith("  --")]


def test_every_help_fits_and_every_flag_is_in_the_readme(quenlo):
    top = quenlo("--help")
    assert top.returncode == 0
    commands = _subcommands(quenlo)
    assert {"demo", "filter", "jinja", "liquid", "vision"} <= set(commands)
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    for text in [top.stdout.decode()] + [quenlo(c, "--help").stdout.decode() for c in commands]:
        assert all(len(line) <= 80 for line in text.splitlines()), text
    for command in commands:
        for spelling in (["--help"], ["-h"], ["--bogus", "--help"]):
            proc = quenlo(command, *spelling)
            assert proc.returncode == 0, (command, spelling, proc.stderr)
            assert proc.stdout.decode().startswith(f"usage: quenlo {command}")
            assert proc.stderr == b""
        assert proc.stdout == quenlo("help", command).stdout
        for flag in _flags(proc.stdout.decode()):
            if flag != "--help":
                assert f"`{flag}" in readme or f" {flag}" in readme, f"{command} {flag} is not in README.md"


@pytest.mark.parametrize(
    "args, stdin, status, message",
    [
        (["vision", "--truncated=yes"], b"", 2, "quenlo vision: --truncated takes no value"),
        (["vision", "a", "b"], b"", 2, "quenlo vision: unexpected argument 'b'"),
        (["vision", "-x"], b"", 2, "quenlo vision: unknown option -x"),
        (["jinja"], b"", 2, "quenlo jinja: missing TEMPLATE"),
        (["jinja", "-", "--vars"], b"", 2, "quenlo jinja: --vars needs a value"),
        (["jinja", "-", "--vars", "-"], b"", 2, "cannot both come from standard input"),
        (["filter", "--preset", "vrl4", "--preset", "vrl3"], b"", 2, "--preset given more than once"),
        (["liquid", "-", "--vars=/nonexistent/v.json"], b"", 1, "quenlo liquid: cannot read /nonexistent/v.json"),
        (["jinja", "-"], b"{{ x | nosuchfilter }}", 1, "quenlo jinja: "),
        (["jinja", "-", "--vars", "/dev/null"], b"", 1, "/dev/null: not valid JSON"),
        (["vision"], b"\xff", 1, "quenlo vision: <stdin>: not valid UTF-8"),
        (["frobnicate"], b"", 2, "quenlo: unknown command 'frobnicate'"),
    ],
)
def test_usage_errors_exit_2_and_input_errors_exit_1(quenlo, args, stdin, status, message):
    proc = quenlo(*args, input=stdin)
    assert proc.returncode == status, proc.stderr
    assert proc.stdout == b""
    err = proc.stderr.decode()
    assert err.startswith("quenlo") and message in err
    assert err.count("\n") == 1


def test_flag_spellings_and_double_dash(quenlo, tmp_path):
    template = tmp_path / "t.liquid"
    template.write_text("{{ a }}")
    variables = tmp_path / "v.json"
    variables.write_text('{"a": "x"}')
    joined = quenlo("liquid", str(template), f"--vars={variables}")
    apart = quenlo("liquid", "--vars", str(variables), str(template))
    assert joined.returncode == apart.returncode == 0
    assert joined.stdout == apart.stdout == b"x"
    # After `--` an argument that looks like a flag is a file name.
    (tmp_path / "--help").write_text("Hi")
    proc = quenlo("vision", "--", "--help", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"segments": [{"type": "text", "text": "Hi"}]}
