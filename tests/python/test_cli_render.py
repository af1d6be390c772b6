"""`quenlo render` and `quenlo templates`: the prompt and the template variables of a
configuration, the built-in templates, and the errors of bad input."""

import json
from pathlib import Path

import pytest

from tarvex_quenlo import render_vrl3, render_vrl4, render_vrl5

TEMPLATES = Path(__file__).resolve().parents[2] / "src" / "templating" / "templates"

IDS = ["vrl3-liquid", "vrl3-v1", "vrl3-v2", "vrl3-v3", "vrl4-liquid", "vrl4-v1", "vrl4-v2",
       "vrl4-hf", "vrl5", "vrl5-strict", "vrl5-no-escape"]

CONFIG = {
    "messages": [
        {"role": "system", "content": [{"type": "text", "text": "Answer in caf\u00e9 style."}]},
        {"role": "user", "content": [{"type": "text", "text": "What is the weather?"}]},
        {"role": "chatbot", "tool_calls": [
            {"id": "call-1", "name": "weather", "parameters": "{\"city\": \"Paris\"}"}]},
        {"role": "tool", "tool_call_id": "call-1",
         "content": [{"type": "document", "document": {"id": "w1", "sky": "clear"}}]},
    ],
    "documents": [{"id": "doc-1", "text": "A note."}],
    "available_tools": [{"name": "weather", "description": "Looks up the weather.",
                         "parameters": {"type": "object",
                                        "properties": {"city": {"type": "string"}}}}],
    "additional_template_fields": {"zeta": 1, "alpha": [True, None]},
}


def test_templates_lists_and_prints(quenlo):
    proc = quenlo("templates")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode().splitlines() == IDS
    for template_id, file in [("vrl4-liquid", "vrl4.liquid"), ("vrl3-v2", "vrl3-v2.jinja"),
                              ("vrl5-no-escape", "vrl5-no-escape.jinja")]:
        proc = quenlo("templates", template_id)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == (TEMPLATES / file).read_bytes()
    proc = quenlo("templates", "vrl4_hf")
    assert proc.returncode != 0
    assert proc.stdout == b""
    assert proc.stderr.decode().count("\n") == 1
    assert "unknown template id 'vrl4_hf'" in proc.stderr.decode()


@pytest.mark.parametrize("form, render, extra", [
    ("vrl3", render_vrl3, {}),
    ("vrl3", render_vrl3, {"use_jinja": True, "template_id": "vrl3-v3"}),
    ("vrl4", render_vrl4, {}),
    ("vrl4", render_vrl4, {"use_jinja": True}),
    ("vrl5", render_vrl5, {"template_id": "vrl5-strict"}),
])
def test_render_prints_what_python_renders(quenlo, tmp_path, form, render, extra):
    config = {**CONFIG, **extra}
    expected = render(config).encode()
    path = tmp_path / "config.json"
    path.write_text(json.dumps(config))
    for args, stdin in [((form, str(path)), None), ((form,), path.read_bytes()),
                        ((form, "-"), path.read_bytes())]:
        proc = quenlo("render", *args, input=stdin)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == expected


@pytest.mark.parametrize("form, template_id, engine", [
    ("vrl3", "vrl3-liquid", "liquid"),
    ("vrl4", "vrl4-liquid", "liquid"),
    ("vrl4", "vrl4-v2", "jinja"),
    ("vrl5", "vrl5", "jinja"),
])
def test_vars_are_what_the_engine_receives(quenlo, tmp_path, form, template_id, engine):
    # Rendering the template with the printed variables through the plain engine command gives
    # the prompt itself.
    config = dict(CONFIG)
    if engine == "jinja" and form != "vrl5":
        config.update(use_jinja=True, template_id=template_id)
    (tmp_path / "config.json").write_text(json.dumps(config))
    proc = quenlo("render", form, "--vars", str(tmp_path / "config.json"))
    assert proc.returncode == 0, proc.stderr
    variables = json.loads(proc.stdout)
    assert isinstance(variables, dict)
    # Extra fields keep the order they were given in.
    keys = list(variables)
    assert keys.index("zeta") < keys.index("alpha")
    (tmp_path / "vars.json").write_bytes(proc.stdout)
    (tmp_path / "template").write_bytes(quenlo("templates", template_id).stdout)
    rendered = quenlo(engine, str(tmp_path / "template"), "--vars", str(tmp_path / "vars.json"))
    assert rendered.returncode == 0, rendered.stderr
    prompt = quenlo("render", form, str(tmp_path / "config.json"))
    assert rendered.stdout == prompt.stdout


@pytest.mark.parametrize("args, stdin, status, message", [
    (("vrl4",), b'{"messages": [{"role": "bot"}]}', 1,
     "quenlo render: <stdin>: Invalid config: messages[0].role: invalid Role 'bot', expected one "
     "of: unknown, system, user, chatbot, tool"),
    (("vrl3",), b'{"skip_preamble": true, "skip_preamble": false}', 1,
     "quenlo render: <stdin>: Invalid config: duplicate field `skip_preamble`"),
    (("vrl3",), b'{"available_tools": [{"name": "a", "description": "b", "parameters": {}, '
                b'"extra": 1}]}', 1,
     "quenlo render: <stdin>: Invalid config: available_tools[0]: unknown field `extra`, "
     "expected one of `name`, `description`, `parameters`"),
    (("vrl4",), b'[1]', 1,
     "quenlo render: <stdin>: Invalid config: [0]: invalid type: integer `1`, expected a "
     "sequence"),
    (("vrl4",), b'{"additional_template_fields": {"n": 123456789012345678901234}}', 1,
     "quenlo render: <stdin>: Invalid config: additional_template_fields.n: JSON number out of "
     "range"),
    (("vrl4",), b'{"use_jinja": true, "template_id": "vrl9"}', 1,
     "quenlo render: <stdin>: Render error: Template validation error: unknown template id: vrl9"),
    (("vrl6",), b"{}", 2,
     "quenlo render: unknown format 'vrl6': expected vrl3, vrl4 or vrl5 (see quenlo render --help)"),
])
def test_render_errors(quenlo, args, stdin, status, message):
    proc = quenlo("render", *args, input=stdin)
    assert proc.returncode == status
    assert proc.stdout == b""
    assert proc.stderr.decode() == message + "\n"


def test_render_refuses_bad_json_text(quenlo):
    for text in [b'{"a": "\xff"}', b"[" * 100000, b"{", b""]:
        proc = quenlo("render", "vrl4", input=text)
        assert proc.returncode == 1
        assert proc.stdout == b""
        line = proc.stderr.decode("utf-8")
        assert line.startswith("quenlo render: <stdin>: Invalid config: ")
        assert line.count("\n") == 1
