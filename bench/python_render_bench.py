"""render_vrl4 from Python against what a Python user would do instead, in the same run.

The request is realistic (10 turns with tool calls and results, 5 tools with schemas, 10 documents
of about 1 KB). Ours: `render_vrl4(config)`, a dict in and a str out, the template compiled inside
every call. Theirs: the same built-in template already compiled once by Jinja2 (in the library's
environment: trim and lstrip blocks, its `tojson`) or by python-liquid, rendered with exactly the
variables our renderer hands its engine (taken from `quenlo render --vars`), so their figure
leaves out reading and preparing the request. The prompts are checked to be equal first.

Usage: python bench/python_render_bench.py [--quenlo PATH] [--seconds S]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import jinja2
import liquid

import tarvex_quenlo as tq

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))
from template_cases import add_spaces  # noqa: E402
TEMPLATES = ROOT / "src" / "templating" / "templates"


def paragraph(seed: int, size: int) -> str:
    words = ["retrieval", "quarterly", "revenue", "grew", "by", "percent", "the", "report",
             "noted", "strong", "demand", "in", "Europe", "caf\u00e9", "and", "Asia"]
    out, i = [], seed
    while len(" ".join(out)) < size:
        out.append(words[(i * 7 + seed) % 16])
        i += 1
    return " ".join(out)


def request() -> dict:
    messages = [{"role": "system", "content": [{"type": "text", "text": paragraph(1, 300)}]}]
    for turn in range(10):
        call = f"call_{turn}"
        messages += [
            {"role": "user", "content": [{"type": "text", "text": paragraph(turn, 200)}]},
            {"role": "chatbot", "content": [{"type": "text", "text": "I will search."}],
             "tool_calls": [{"id": call, "name": f"tool_{turn % 5}",
                             "parameters": '{"query": "revenue 2024", "limit": 5}'}]},
            {"role": "tool", "tool_call_id": call,
             "content": [{"type": "document", "document": {"id": f"doc_{call}", "title": "Result",
                                                           "text": paragraph(turn, 400)}},
                         {"type": "text", "text": paragraph(turn + 3, 100)}]},
            {"role": "chatbot", "content": [{"type": "text", "text": paragraph(turn + 5, 300)}],
             "citations": [{"start_index": 4, "end_index": 30, "text": "cited", "is_thinking": False,
                            "sources": [{"tool_call_index": turn + 1,
                                         "tool_result_indices": [0, 1]}]}]},
        ]
    tools = [{"name": f"tool_{i}", "description": f"Looks things up in source {i}.",
              "parameters": {"type": "object",
                             "properties": {"query": {"type": "string"},
                                            "limit": {"type": "integer", "minimum": 1}},
                             "required": ["query"]}} for i in range(5)]
    documents = [{"id": f"top_{i}", "title": f"Document {i}", "snippet": paragraph(i, 1000)}
                 for i in range(10)]
    return {"messages": messages, "available_tools": tools, "documents": documents}


def variables(quenlo: str, config: dict) -> dict:
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(config, f)
    try:
        out = subprocess.run([quenlo, "render", "--vars", "vrl4", f.name], check=True,
                             capture_output=True).stdout
    finally:
        os.unlink(f.name)
    return json.loads(out)


def per_call(fn, seconds: float) -> float:
    fn()
    n, start = 0, time.process_time()
    while True:
        fn()
        n += 1
        elapsed = time.process_time() - start
        if elapsed >= seconds:
            return elapsed / n


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quenlo", default=shutil.which("quenlo") or "quenlo")
    parser.add_argument("--seconds", type=float, default=2.0)
    args = parser.parse_args()

    config = request()
    jinja_config = {**config, "use_jinja": True}

    env = jinja2.Environment(trim_blocks=True, lstrip_blocks=True, keep_trailing_newline=False,
                             autoescape=False)
    env.filters["tojson"] = lambda v: add_spaces(
        json.dumps(v, separators=(",", ":"), ensure_ascii=False))
    jinja_template = env.from_string((TEMPLATES / "vrl4-v1.jinja").read_text(encoding="utf-8"))
    liquid_template = liquid.Template((TEMPLATES / "vrl4.liquid").read_text(encoding="utf-8"))
    jinja_vars = variables(args.quenlo, jinja_config)
    liquid_vars = variables(args.quenlo, config)

    rows = [
        ("Jinja (vrl4-v1)", lambda: tq.render_vrl4(jinja_config),
         lambda: jinja_template.render(**jinja_vars), "Jinja2, precompiled"),
        ("Liquid (built-in)", lambda: tq.render_vrl4(config),
         lambda: liquid_template.render(**liquid_vars), "python-liquid, precompiled"),
    ]
    size = len(json.dumps(config))
    print(f"request: {size} bytes of JSON; CPU time per call, best effort over {args.seconds} s")
    for name, ours, theirs, baseline in rows:
        prompt = ours()
        if prompt != theirs():
            sys.exit(f"{name}: the prompts differ; the comparison would be meaningless")
        t_ours, t_theirs = per_call(ours, args.seconds), per_call(theirs, args.seconds)
        print(f"  {name:18} ours {t_ours * 1e6:9.1f} us  {baseline} {t_theirs * 1e6:9.1f} us  "
              f"ours is {t_theirs / t_ours:5.2f}x faster  (prompt {len(prompt)} chars)")


if __name__ == "__main__":
    main()
