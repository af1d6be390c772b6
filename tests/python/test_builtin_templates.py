"""The built-in templates: rendered by our engines and by the reference engines (Jinja2 in the
library's environment, python-liquid, and Shopify's Liquid when ruby has it) over many generated
requests, byte for byte; and the exact prompts of the cases the formats pin down."""

import difflib
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jinja_reference import find_quenlo  # noqa: E402
from template_cases import (  # noqa: E402
    TEMPLATES,
    Case,
    generated_cases,
    render_ours,
    render_reference,
    render_ruby_liquid,
    ruby_liquid_available,
    to_json,
)

pytest.importorskip("jinja2")
pytest.importorskip("liquid")


def quenlo_command() -> str:
    found = find_quenlo()
    if found is None:
        pytest.fail("the quenlo command is not installed (pip install . installs it)")
    return found

REQUESTS_PER_TEMPLATE = 40


def first_difference(ours: str, reference: str) -> str:
    lines = difflib.unified_diff(
        reference.splitlines(keepends=True), ours.splitlines(keepends=True), "reference", "ours", n=1
    )
    return "".join(list(lines)[:40])


def check_cases(cases: list[Case], tmp_path) -> None:
    quenlo = quenlo_command()
    failures = []
    for case in cases:
        ours = render_ours(quenlo, case.template_id, case.variables, tmp_path)
        reference = render_reference(case.template_id, case.variables)
        if ours != reference:
            failures.append(f"{case.label}:\n{first_difference(ours, reference)}")
    assert not failures, f"{len(failures)} of {len(cases)} renders differ; first:\n{failures[0]}"


@pytest.mark.parametrize("template_id", list(TEMPLATES))
def test_template_renders_as_the_reference_engine(template_id, tmp_path):
    check_cases(generated_cases(template_id, REQUESTS_PER_TEMPLATE), tmp_path)


@pytest.mark.skipif(not ruby_liquid_available(), reason="ruby with the liquid gem is not installed")
@pytest.mark.parametrize("template_id", ["vrl3-liquid", "vrl4-liquid"])
def test_liquid_template_renders_as_shopify_liquid(template_id, tmp_path):
    quenlo = quenlo_command()
    cases = generated_cases(template_id, REQUESTS_PER_TEMPLATE, seed=1)
    expected = render_ruby_liquid(template_id, [c.variables for c in cases])
    for case, reference in zip(cases, expected):
        ours = render_ours(quenlo, case.template_id, case.variables, tmp_path)
        assert ours == reference, f"{case.label}:\n{first_difference(ours, reference)}"


# ---- exact prompts -------------------------------------------------------------------------------

S, E = "<|START_OF_TURN_TOKEN|>", "<|END_OF_TURN_TOKEN|>"
SYSTEM, USER, CHATBOT = "<|SYSTEM_TOKEN|>", "<|USER_TOKEN|>", "<|CHATBOT_TOKEN|>"
EMPTY_TOOLS = "# Available Tools\n```json\n[\n\n]\n```"


def text_item(text, jinja=False):
    item = {"type": "text", "data": text}
    if jinja:
        item["text"] = text
    return item


def liquid_message(role, *items, tool_calls=(), tool_results=()):
    return {"role": role, "tool_calls": list(tool_calls), "content": list(items), "tool_results": list(tool_results)}


def vrl3_liquid(**overrides):
    v = {
        "preamble": None, "messages": [], "documents": [], "available_tools": [],
        "citation_mode": "ON", "safety_mode": None, "skip_preamble": False, "skip_thinking": False,
        "response_prefix": "", "json_schema": None, "json_mode": False,
    }
    v.update(overrides)
    return v


def vrl4_liquid(**overrides):
    v = {
        "developer_instruction": None, "platform_instruction_override": None, "messages": [],
        "documents": [], "available_tools": [], "grounding": "ENABLED", "response_prefix": "",
        "json_schema": None, "json_mode": False,
    }
    v.update(overrides)
    return v


def jinja_common(fmt, **overrides):
    v = {"messages": [], "documents": [], "available_tools": [], "response_prefix": "",
         "json_schema": None, "json_mode": False, "add_generation_prompt": True,
         "bos_token": "<BOS_TOKEN>", "regen_tool_call_ids": False, "convert_first_system_msg": False,
         "tools": []}
    if fmt == 3:
        v.update({"preamble": None, "citation_mode": "ON", "safety_mode": None, "skip_preamble": False,
                  "skip_thinking": False, "developer_preamble": None, "enable_citations": True})
    else:
        v.update({"developer_instruction": None, "platform_instruction_override": None,
                  "grounding": "ENABLED", "developer_preamble": None, "enable_citations": True})
    v.update(overrides)
    return v


def jinja_message(role, *items, tool_calls=None):
    m = {"role": role, "tool_calls": tool_calls or [], "content": list(items), "tool_results": []}
    return m


def jinja_call(call_id, name, arguments):
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": arguments}}


def tool_result(call_id, *data):
    return {"role": "tool", "tool_call_id": call_id,
            "content": [{"type": "document", "document": {"data": d}} for d in data]}


DOC_TURN_TAIL = (
    '<|START_ACTION|>[\n    {"tool_call_id": "0", "tool_name": "direct-injected-document", "parameters": {}}\n'
    f"]<|END_ACTION|>{E}{S}{SYSTEM}<|START_TOOL_RESULT|>[\n    {{\n"
    '        "tool_call_id": "0",\n        "results": {\n'
    '            "0": {"id": "d1", "snippet": "s"}\n'
    '        },\n        "is_error": null\n    }\n]'
    f"<|END_TOOL_RESULT|>{E}"
)
DOC_THINKING = "<|START_THINKING|>I will look through the document to address the users needs.<|END_THINKING|>"
DOC_TURN = f"{S}{CHATBOT}{DOC_THINKING}{DOC_TURN_TAIL}"
DOC = {"id": "d1", "snippet": "s"}
CALL_TEXT = to_json({"tool_call_id": "0", "tool_name": "search", "parameters": {"q": "x"}})

# (label, template id, variables, expected whole prompt)
WHOLE_PROMPTS = [
    (
        "format-3 Liquid, skip_preamble without preamble: only the turns",
        "vrl3-liquid",
        vrl3_liquid(skip_preamble=True, messages=[liquid_message("USER", text_item("hi"))]),
        f"<BOS_TOKEN>{S}{USER}hi{E}{S}{CHATBOT}",
    ),
    (
        "format-3 Liquid, skip_preamble with preamble and response prefix",
        "vrl3-liquid",
        vrl3_liquid(skip_preamble=True, preamble="Be brief.", response_prefix="Well,",
                    messages=[liquid_message("USER", text_item("hi"))]),
        f"<BOS_TOKEN>{S}{SYSTEM}Be brief.{E}{S}{USER}hi{E}{S}{CHATBOT}Well,",
    ),
    (
        "format-4 Liquid, default options: the platform turn always exists",
        "vrl4-liquid",
        vrl4_liquid(messages=[liquid_message("USER", text_item("hi"))]),
        f"<BOS_TOKEN>{S}{SYSTEM}<|START_TEXT|>{EMPTY_TOOLS}<|END_TEXT|>{E}"
        f"{S}{USER}<|START_TEXT|>hi<|END_TEXT|>{E}{S}{CHATBOT}",
    ),
    (
        "format-4 v1 renders the same prompt as the Liquid template",
        "vrl4-v1",
        jinja_common(4, messages=[jinja_message("USER", text_item("hi", True))]),
        f"<BOS_TOKEN>{S}{SYSTEM}<|START_TEXT|>{EMPTY_TOOLS}<|END_TEXT|>{E}"
        f"{S}{USER}<|START_TEXT|>hi<|END_TEXT|>{E}{S}{CHATBOT}",
    ),
    (
        "format-4 Liquid, tool call, tool result and a reply: the exact turns",
        "vrl4-liquid",
        vrl4_liquid(
            grounding="DISABLED",
            messages=[
                liquid_message("CHATBOT", text_item("plan"), tool_calls=[CALL_TEXT]),
                liquid_message("TOOL", tool_results=[{"tool_call_id": 0, "documents": ['{"content": "r0"}', '{"a": 1}']},
                                                     {"tool_call_id": 1, "documents": []}]),
                liquid_message("CHATBOT", text_item("done")),
            ],
        ),
        f"<BOS_TOKEN>{S}{SYSTEM}<|START_TEXT|>{EMPTY_TOOLS}<|END_TEXT|>{E}"
        f"{S}{CHATBOT}<|START_THINKING|>plan<|END_THINKING|><|START_ACTION|>[\n    {CALL_TEXT}\n]<|END_ACTION|>{E}"
        f"{S}{SYSTEM}<|START_TOOL_RESULT|>[\n"
        '    {\n        "tool_call_id": "0",\n        "results": {\n'
        '            "0": {"content": "r0"},\n            "1": {"a": 1}\n'
        '        },\n        "is_error": null\n    },\n'
        '    {\n        "tool_call_id": "1",\n        "results": {\n'
        '        },\n        "is_error": null\n    }\n'
        f"]<|END_TOOL_RESULT|>{E}"
        f"{S}{CHATBOT}<|START_THINKING|><|END_THINKING|><|START_TEXT|>done<|END_TEXT|>{E}{S}{CHATBOT}",
    ),
]


@pytest.mark.parametrize("label,template_id,variables,expected", WHOLE_PROMPTS, ids=[c[0] for c in WHOLE_PROMPTS])
def test_whole_prompts(label, template_id, variables, expected, tmp_path):
    assert render_ours(quenlo_command(), template_id, variables, tmp_path) == expected
    assert render_reference(template_id, variables) == expected
