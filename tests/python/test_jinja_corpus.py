"""Differential test over the corpus of published chat templates: each template is rendered with
several conversations in transformers' environment by Jinja2 and by `quenlo jinja --hf`. Where
Jinja2 renders, the outputs must be equal byte for byte; where it fails, quenlo must fail too."""

from __future__ import annotations

import copy
import sys
from pathlib import Path

import pytest

# The tests run with --import-mode=importlib, so the helper next to them is found explicitly.
sys.path.insert(0, str(Path(__file__).resolve().parent))
from jinja_reference import find_quenlo, quenlo_render, reference_render
from shared_data import missing, shared_dir

QUENLO = find_quenlo()
CORPUS = shared_dir() / "corpus" / "chat_templates"

TOOLS = [
    {
        "type": "function",
        "function": {
            "name": "get_weather",
            "description": "Get the weather for a city.",
            "parameters": {
                "type": "object",
                "properties": {
                    "city": {"type": "string", "description": "City name"},
                    "unit": {"type": "string", "enum": ["c", "f"]},
                },
                "required": ["city"],
            },
        },
    }
]


def _tool_conversation(arguments):
    return [
        {"role": "system", "content": "You are a helpful assistant."},
        {"role": "user", "content": "What's the weather in Paris?"},
        {
            "role": "assistant",
            "content": "",
            "tool_calls": [
                {
                    "id": "call12345",
                    "type": "function",
                    "function": {"name": "get_weather", "arguments": arguments},
                }
            ],
        },
        {"role": "tool", "tool_call_id": "call12345", "name": "get_weather", "content": "{\"temp\": 21.5}"},
        {"role": "assistant", "content": "It is 21.5 °C in Paris."},
        {"role": "user", "content": "Thanks!"},
    ]


CONVERSATIONS = {
    "plain": {
        "messages": [
            {"role": "system", "content": "You are a helpful assistant."},
            {"role": "user", "content": "Hello!"},
            {"role": "assistant", "content": "Hi, how can I help?"},
            {"role": "user", "content": "Tell me a joke."},
        ],
        "add_generation_prompt": True,
    },
    "no-system": {
        "messages": [
            {"role": "user", "content": "Hello!"},
            {"role": "assistant", "content": "Hi there."},
            {"role": "user", "content": "Bye."},
        ],
        "add_generation_prompt": False,
    },
    "tools-dict-args": {
        "messages": _tool_conversation({"city": "Paris", "unit": "c"}),
        "tools": TOOLS,
        "add_generation_prompt": True,
    },
    "tools-string-args": {
        "messages": _tool_conversation("{\"city\": \"Paris\"}"),
        "tools": TOOLS,
        "add_generation_prompt": True,
    },
    "multipart": {
        "messages": [
            {"role": "system", "content": [{"type": "text", "text": "Be terse."}]},
            {
                "role": "user",
                "content": [
                    {"type": "text", "text": "Describe "},
                    {"type": "image"},
                    {"type": "text", "text": "this picture."},
                ],
            },
        ],
        "add_generation_prompt": True,
    },
    "unicode-empty": {
        "messages": [
            {"role": "user", "content": "日本語で答えて 🙂 — «ok»\n\ttab"},
            {"role": "assistant", "content": ""},
            {"role": "user", "content": "  "},
        ],
        "add_generation_prompt": True,
    },
}

BASE = {"bos_token": "<s>", "eos_token": "</s>"}


def _templates():
    if not CORPUS.is_dir():
        return []
    return sorted(p.name for p in CORPUS.glob("*.jinja"))


TEMPLATES = _templates()
if not TEMPLATES:
    missing("the chat-template corpus", CORPUS)


def _variables(conv: str) -> dict:
    v = copy.deepcopy(BASE)
    v.update(copy.deepcopy(CONVERSATIONS[conv]))
    return v


@pytest.mark.parametrize("conv", sorted(CONVERSATIONS))
@pytest.mark.parametrize("template", TEMPLATES)
def test_corpus_matches_jinja2(template, conv, tmp_path):
    source = (CORPUS / template).read_text(encoding="utf-8")
    variables = _variables(conv)
    if QUENLO is None:
        pytest.fail("the quenlo command is not installed (pip install . installs it)")
    expected_ok, expected = reference_render(source, variables, hf=True)
    ok, got = quenlo_render(QUENLO, source, variables, hf=True, workdir=str(tmp_path))
    if expected_ok:
        assert ok, f"quenlo failed where Jinja2 rendered: {got}"
        assert got == expected
    else:
        assert not ok, f"Jinja2 failed ({expected}) but quenlo rendered {got[:300]!r}"
