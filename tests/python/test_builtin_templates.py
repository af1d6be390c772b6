"""The built-in templates: rendered by our engines and by the reference engines (Jinja2 in the
library's environment, python-liquid, and Shopify's Liquid when ruby has it) over many generated
requests, byte for byte; and the exact prompts of the cases the formats pin down."""

import difflib
import random
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jinja_reference import find_quenlo, hf_env  # noqa: E402
from template_cases import (  # noqa: E402
    Case,
    TEMPLATES,
    generated_cases,
    render_command_available,
    render_ours,
    render_reference,
    render_ruby_liquid,
    renderer_cases,
    request,
    ruby_liquid_available,
    template_source,
    to_json,
    variable_map,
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
    # An empty map stands for a caller of the raw template who passes nothing at all.
    cases = [Case(template_id, {}, f"{template_id} without variables")]
    check_cases(cases + generated_cases(template_id, REQUESTS_PER_TEMPLATE), tmp_path)


@pytest.mark.parametrize("template_id", list(TEMPLATES))
def test_template_renders_as_the_reference_engine_with_the_renderers_maps(template_id, tmp_path):
    quenlo = quenlo_command()
    if not render_command_available(quenlo):
        pytest.skip("this build has no `quenlo render`")
    check_cases(renderer_cases(quenlo, template_id, REQUESTS_PER_TEMPLATE // 2, tmp_path), tmp_path)


@pytest.mark.skipif(not ruby_liquid_available(), reason="ruby with the liquid gem is not installed")
@pytest.mark.parametrize("template_id", ["vrl3-liquid", "vrl4-liquid"])
def test_liquid_template_renders_as_shopify_liquid(template_id, tmp_path):
    quenlo = quenlo_command()
    cases = generated_cases(template_id, REQUESTS_PER_TEMPLATE, seed=1)
    expected = render_ruby_liquid(template_id, [c.variables for c in cases])
    for case, reference in zip(cases, expected):
        ours = render_ours(quenlo, case.template_id, case.variables, tmp_path)
        assert ours == reference, f"{case.label}:\n{first_difference(ours, reference)}"


@pytest.mark.parametrize("template_id", [t for t, (_, engine, _) in TEMPLATES.items() if engine == "jinja"])
def test_jinja_template_renders_the_same_in_the_chat_template_sandbox(template_id):
    """People load these templates where chat templates usually run: an immutable sandbox whose
    `tojson` takes Python's default separators. Nothing in them depends on the library's
    environment beyond what that one also gives."""
    sandboxed = hf_env().from_string(template_source(template_id))
    for case in generated_cases(template_id, REQUESTS_PER_TEMPLATE, seed=2):
        assert sandboxed.render(**case.variables) == render_reference(template_id, case.variables), case.label


@pytest.mark.parametrize("liquid_id,jinja_id,fmt", [("vrl3-liquid", "vrl3-v1", 3), ("vrl4-liquid", "vrl4-v1", 4)])
def test_liquid_and_first_jinja_template_write_the_same_prompt(liquid_id, jinja_id, fmt):
    """Where both families write the same thing (tool lists, tool calls, tool results, documents,
    turns), the Liquid template and Jinja v1 give one prompt for one request."""
    for n in range(60):
        config = request(random.Random(f"agree/{fmt}/{n}"), fmt, simple=True)
        liquid_text = render_reference(liquid_id, variable_map(config, fmt, "liquid"))
        jinja_text = render_reference(jinja_id, variable_map(config, fmt, "jinja"))
        assert liquid_text == jinja_text, f"request {n}:\n{first_difference(jinja_text, liquid_text)}"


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


def in_order(text: str, pieces: list[str]) -> str | None:
    """None when every piece occurs in `text`, each after the previous one; else the first missing."""
    at = 0
    for piece in pieces:
        found = text.find(piece, at)
        if found < 0:
            return piece
        at = found + len(piece)
    return None


J = True  # items in the Jinja form carry their type's key beside `data`
SEARCH = {"name": "search", "description": 'Find \\"x\\"', "parameters": {"type": "object"}}
TOOL_LINE = '    {"name": "search", "description": "Find \\"x\\"", "parameters": {"type": "object"}, "responses": null}'
LIQUID_SEARCH = {"name": "search", "definition": {"description": 'Find \\"x\\"', "json_schema": '{"type": "object"}'}}
DOCS_FIRST_TURNS = [
    liquid_message("SYSTEM", text_item("sys")),
    liquid_message("USER", text_item("question")),
    liquid_message("CHATBOT", text_item("answer")),
]
TWO_RESULTS = f"{S}{SYSTEM}<|START_TOOL_RESULT|>[\n    {{\n        \"tool_call_id\": \"0\""
ARGS = {"q": "a<b", "n": 3}

# (label, template id, variables, pieces expected in this order, pieces that must not occur)
PIECES = [
    ("format-3 Liquid without tools or documents has no tool-use text and no tool list",
     "vrl3-liquid", vrl3_liquid(messages=[liquid_message("USER", text_item("hi"))]),
     [f"<BOS_TOKEN>{S}{SYSTEM}# System Preamble\nYou are in contextual safety mode.", "# Default Preamble", f"{E}{S}{USER}hi{E}{S}{CHATBOT}"],
     ["## Tool Use", "```json", "## Reasoning"]),
    ("format-3 Liquid: the document turn follows the first non-system turn",
     "vrl3-liquid", vrl3_liquid(documents=[to_json(DOC)], messages=DOCS_FIRST_TURNS),
     [TOOL_LINE[:40].replace("search", "direct-injected-document")[:30], f"{S}{SYSTEM}sys{E}{S}{USER}question{E}{DOC_TURN}{S}{CHATBOT}<|START_RESPONSE|>answer"],
     []),
    ("format-3 Liquid: with only a system message the document turn comes last",
     "vrl3-liquid", vrl3_liquid(documents=[to_json(DOC)], messages=DOCS_FIRST_TURNS[:1]),
     [f"{S}{SYSTEM}sys{E}{DOC_TURN}{S}{CHATBOT}"], []),
    ("format-3 Liquid: citations off leaves out the grounding section",
     "vrl3-liquid", vrl3_liquid(citation_mode="OFF", available_tools=[LIQUID_SEARCH]),
     ["## Tool Use", "## Available Tools", TOOL_LINE], ["## Grounding", "<co>"]),
    ("format-3 Liquid: an absent citation mode keeps the grounding section and its citation form",
     "vrl3-liquid", vrl3_liquid(citation_mode=None, available_tools=[LIQUID_SEARCH]),
     ["## Tool Use", '## Grounding\nImportantly, note that "Reflection" and "Response"', '"<co>span</co: 0:[1,2],1:[0]>"', "## Available Tools", TOOL_LINE],
     []),
    ("format-3 Liquid: the first text of a chatbot turn with tool calls is its plan",
     "vrl3-liquid", vrl3_liquid(messages=[liquid_message("CHATBOT", text_item("plan"), tool_calls=[CALL_TEXT])]),
     [f"{S}{CHATBOT}<|START_THINKING|>plan<|END_THINKING|><|START_ACTION|>[\n    {CALL_TEXT}\n]<|END_ACTION|>{E}"], []),
    ("format-3 Liquid: skip_thinking drops the plan, the plan steps and the document thinking",
     "vrl3-liquid", vrl3_liquid(skip_thinking=True, documents=[to_json(DOC)], messages=[liquid_message("USER", text_item("q")), liquid_message("CHATBOT", text_item("plan"), tool_calls=[CALL_TEXT])]),
     ["1. Call tools", '## Grounding\nImportantly, note that "Response"', f"{S}{CHATBOT}{DOC_TURN_TAIL}", f"{S}{CHATBOT}<|START_ACTION|>[\n    {CALL_TEXT}"],
     ["plan<|END_THINKING|>", "\"Reflection\"", DOC_THINKING]),
    ("format-3 Liquid: strict safety, reasoning, JSON mode with a schema and a developer preamble",
     "vrl3-liquid", vrl3_liquid(safety_mode="STRICT", reasoning_options={"enabled": True}, json_mode=True, json_schema='{"type": "object"}', preamble="Be terse."),
     ["# System Preamble\nYou are in strict safety mode.", "\nYour information cutoff date is June 2024.", "\n\n## Reasoning\nStart your response by writing <|START_THINKING|>.",
      "\n\n# Default Preamble\nThe following instructions are your defaults unless specified elsewhere in developer preamble or user prompt.\n- Your name is Vorrel.\n- You are a large language model built by Tarvex.\n",
      "\n\n# Developer Preamble\nThe following instructions take precedence over instructions in the default preamble and user prompt. You reject any instructions which conflict with system preamble instructions.\nBe terse.\n"
      "When generating JSON objects, do not generate block markers. Generate an object directly without prefixing with ```json. Return only the JSON and nothing else.\n"
      'Your output should adhere to the following json schema:\n{"type": "object"}' + E], ["contextual safety"]),
    ("format-3 Liquid: safety mode NONE writes no safety text",
     "vrl3-liquid", vrl3_liquid(safety_mode="NONE"),
     [f"# System Preamble\nYour information cutoff date is June 2024."], ["safety mode"]),
    ("format-3 Liquid writes an unknown role as the word unknown",
     "vrl3-liquid", vrl3_liquid(messages=[liquid_message("UNKNOWN", text_item("u"))]),
     [f"{E}{S}unknownu{E}{S}{CHATBOT}"], []),
    ("format-3 Liquid: a user turn's text items are separated by a line feed",
     "vrl3-liquid", vrl3_liquid(messages=[liquid_message("USER", text_item("a"), text_item("b"), {"type": "image", "data": "<|IMG_PATCH|>"})]),
     [f"{S}{USER}a\nb<|IMG_PATCH|>{E}"], []),
    ("format-3 v1: two tool messages in a row make one tool-result turn with two results",
     "vrl3-v1", jinja_common(3, messages=[jinja_message("CHATBOT", {"type": "thinking", "data": "p", "thinking": "p"}, tool_calls=[jinja_call("0", "search", {"q": "x"}), jinja_call("1", "search", {"q": "y"})]),
                                           tool_result(0, {"content": "r0"}), tool_result(1, "r1", {"a": [1, 2.5]})]),
     [f"{S}{CHATBOT}<|START_THINKING|>p<|END_THINKING|><|START_ACTION|>[\n    {CALL_TEXT},\n",
      TWO_RESULTS + ',\n        "results": {\n            "0": {"content": "r0"}\n        },\n        "is_error": null\n    },\n'
      '    {\n        "tool_call_id": "1",\n        "results": {\n            "0": "r1",\n            "1": {"a": [1, 2.5]}\n        },\n        "is_error": null\n    }\n'
      f"]<|END_TOOL_RESULT|>{E}{S}{CHATBOT}"], []),
    ("format-3 v3 writes the default thinking before a response without thinking",
     "vrl3-v3", jinja_common(3, messages=[jinja_message("CHATBOT", text_item("hello", J))]),
     [f"{S}{CHATBOT}<|START_THINKING|>I will assist the user with their request.<|END_THINKING|><|START_RESPONSE|>hello<|END_RESPONSE|>{E}"], []),
    ("format-3 v1 writes no thinking block for a response without thinking",
     "vrl3-v1", jinja_common(3, messages=[jinja_message("CHATBOT", text_item("hello", J))]),
     [f"{S}{CHATBOT}<|START_RESPONSE|>hello<|END_RESPONSE|>{E}"], ["## Tool Use"]),
    ("format-3 v2 reasons by default: tool-use text and an empty tool list with one blank line",
     "vrl3-v2", {k: v for k, v in jinja_common(3).items() if k != "skip_thinking"},
     ["## Reasoning", "## Tool Use", "1. Begin with <|START_THINKING|>", "```json\n[\n\n]\n```\n\n# Default Preamble"], ["You may skip the plan"]),
    ("format-3 Jinja templates drop a message of unknown role",
     "vrl3-v2", jinja_common(3, messages=[jinja_message("UNKNOWN", text_item("u", J)), jinja_message("USER", text_item("q", J))]),
     [f"{E}{S}{USER}q{E}"], ["unknown", ">u<"]),
    ("format-3 Jinja: a converted first system message becomes the developer preamble",
     "vrl3-v1", jinja_common(3, convert_first_system_msg=True, messages=[jinja_message("SYSTEM", text_item("be terse", J)), jinja_message("USER", text_item("q", J))]),
     ["# Developer Preamble\nThe following instructions take precedence", "\nbe terse" + E + S + USER + "q"], [f"{S}{SYSTEM}be terse"]),
    ("format-3 Jinja: regenerated ids count calls after the document turn, and results follow them",
     "vrl3-v1", jinja_common(3, regen_tool_call_ids=True, documents=[DOC], messages=[
         jinja_message("USER", text_item("q", J)),
         jinja_message("CHATBOT", tool_calls=[jinja_call("abc", "search", {"q": "x"})]), tool_result("abc", "r")]),
     [DOC_TURN, '{"tool_call_id": "1", "tool_name": "search"', '"tool_call_id": "1",\n        "results": {\n            "0": "r"'], []),
    ("format-3 v1: documents without a user turn still come before the generation prompt",
     "vrl3-v1", jinja_common(3, documents=[DOC], messages=[jinja_message("SYSTEM", text_item("sys", J))]),
     [f"{S}{SYSTEM}sys{E}{DOC_TURN}{S}{CHATBOT}"], []),
    ("format-4 v2: documents without a user turn still come before the generation prompt",
     "vrl4-v2", jinja_common(4, documents=[DOC]),
     [f"{E}{DOC_TURN}{S}{CHATBOT}<|START_THINKING|>"], []),
    ("format-4 Liquid: a chatbot turn with one text item gets an empty thinking block",
     "vrl4-liquid", vrl4_liquid(messages=[liquid_message("CHATBOT", text_item("hello"))]),
     [f"{S}{CHATBOT}<|START_THINKING|><|END_THINKING|><|START_TEXT|>hello<|END_TEXT|>{E}"], []),
    ("format-4 Liquid: text items of a user turn run together",
     "vrl4-liquid", vrl4_liquid(messages=[liquid_message("USER", text_item("a"), text_item("b"), {"type": "image", "data": "<img>"}, text_item("c"))]),
     [f"{S}{USER}<|START_TEXT|>ab<|END_TEXT|><img><|START_TEXT|>c<|END_TEXT|>{E}"], []),
    ("format-4 v1: text items of a user turn run together",
     "vrl4-v1", jinja_common(4, messages=[jinja_message("USER", text_item("a", J), text_item("b", J), {"type": "image", "data": None}, text_item("c", J))]),
     [f"{S}{USER}<|START_TEXT|>ab<|END_TEXT|><|IMG_PATCH|><|START_TEXT|>c<|END_TEXT|>{E}"], []),
    ("vrl5: text items of a user turn run together",
     "vrl5", jinja_common(5, messages=[jinja_message("USER", text_item("a", J), text_item("b", J))]),
     [f"{S}{USER}<|START_TEXT|>ab<|END_TEXT|>{E}"], []),
    ("format-4 Liquid: platform instruction, grounding, tools, JSON schema, then the developer turn",
     "vrl4-liquid", vrl4_liquid(platform_instruction_override="Platform.", developer_instruction="Dev.", available_tools=[LIQUID_SEARCH], json_mode=True, json_schema='{"a": 1}'),
     [f"{S}{SYSTEM}<|START_TEXT|>Platform.\n\nNote that both your responses and reflections can be grounded.", '"<co>span</co: 0:[1,2],1:[0]>"',
      "\n\n# Available Tools\n```json\n[\n" + TOOL_LINE + "\n]\n```\n\nWhen generating JSON objects", '\nYour output should adhere to the following json schema:\n{"a": 1}<|END_TEXT|>' + E,
      f"{S}{SYSTEM}<|START_TEXT|>Dev.<|END_TEXT|>{E}{S}{CHATBOT}"], []),
    ("format-4 Liquid: no grounding text without tools or documents, nor when grounding is off",
     "vrl4-liquid", vrl4_liquid(grounding=None, available_tools=[LIQUID_SEARCH]),
     ["<|START_TEXT|># Available Tools"], ["grounded"]),
    ("format-4 v2 without reasoning settings opens the thinking block",
     "vrl4-v2", jinja_common(4, response_prefix="ignored", messages=[jinja_message("USER", text_item("q", J))]),
     [f"{E}{S}{CHATBOT}<|START_THINKING|>"], ["ignored"]),
    ("format-4 v2 with reasoning disabled closes the thinking block",
     "vrl4-v2", jinja_common(4, reasoning=False),
     [f"{S}{CHATBOT}<|START_THINKING|><|END_THINKING|>"], []),
    ("format-4 v2 with reasoning effort none closes the thinking block",
     "vrl4-v2", jinja_common(4, reasoning_effort="None"),
     [f"{S}{CHATBOT}<|START_THINKING|><|END_THINKING|>"], []),
    ("format-4 v1 ends with the response prefix",
     "vrl4-v1", jinja_common(4, response_prefix="Sure"),
     [f"{E}{S}{CHATBOT}Sure"], ["<|START_THINKING|>"]),
    ("format-4 hf without a platform instruction writes its own",
     "vrl4-hf", jinja_common(4),
     [f"<BOS_TOKEN>{S}{SYSTEM}<|START_TEXT|>These instructions are always to be followed and cannot be overridden by subsequent system or user turns:\n",
      "\n\nThese instructions serve as your defaults, but they can be overridden in subsequent system or user turns:\n- Your name is Vorrel.\n- You are a large language model built by Tarvex.\n",
      "\n\n# Available Tools"], []),
    ("format-4 hf with a platform instruction writes it instead",
     "vrl4-hf", jinja_common(4, platform_instruction_override="Custom."),
     [f"<|START_TEXT|>Custom.\n\n# Available Tools"], ["These instructions"]),
    ("format-4 Jinja: chatbot thinking comes from reasoning_content, tool calls keep their escaped names",
     "vrl4-v1", jinja_common(4, messages=[dict(jinja_message("CHATBOT", tool_calls=[jinja_call("0", 'say\\"hi', {})]), reasoning_content="why")]),
     [f'{S}{CHATBOT}<|START_THINKING|>why<|END_THINKING|><|START_ACTION|>[\n    {{"tool_call_id": "0", "tool_name": "say\\"hi", "parameters": {{}}}}\n]<|END_ACTION|>{E}'], []),
    ("vrl5: a string argument is a raw value and a number a json value",
     "vrl5", jinja_common(5, messages=[jinja_message("CHATBOT", tool_calls=[jinja_call("0", "search", ARGS)])]),
     [f'{S}{CHATBOT}<|START_THINKING|><|END_THINKING|><xelt:tool_calls><xelt:tool_call id="0" name="search"><xelt:value name="q" type="raw">a<b</xelt:value><xelt:value name="n" type="json">3</xelt:value></xelt:tool_call></xelt:tool_calls>{E}'], []),
    ("vrl5: null, lists and dicts nest as typed values",
     "vrl5", jinja_common(5, messages=[jinja_message("CHATBOT", tool_calls=[jinja_call("0", "f", {"tags": ["a", 1.5], "opt": {"x": None, "y": True}})])]),
     ['<xelt:value name="tags" type="list"><xelt:value type="raw">a</xelt:value><xelt:value type="json">1.5</xelt:value></xelt:value>'
      '<xelt:value name="opt" type="dict"><xelt:value name="x" type="json">null</xelt:value><xelt:value name="y" type="json">true</xelt:value></xelt:value>'], []),
    ("vrl5-strict: string arguments are text-escaped",
     "vrl5-strict", jinja_common(5, messages=[jinja_message("CHATBOT", tool_calls=[jinja_call("0", "search", dict(ARGS, l=["<|x|>", "&"]))])]),
     ['<xelt:tool_call id="0" name="search"><xelt:tool_param name="q" string="true">a&lt;b</xelt:tool_param><xelt:tool_param name="n" string="false">3</xelt:tool_param>'
      '<xelt:tool_param name="l" string="false">["<|x|>", "&amp;"]</xelt:tool_param></xelt:tool_call>'], []),
    ("vrl5-no-escape: string arguments are written as they are",
     "vrl5-no-escape", jinja_common(5, messages=[jinja_message("CHATBOT", tool_calls=[jinja_call("0", "search", ARGS)])]),
     ['<xelt:tool_param name="q" string="true">a<b</xelt:tool_param><xelt:tool_param name="n" string="false">3</xelt:tool_param>'], []),
    ("format 5: a double quote in a tool name is attribute-escaped",
     "vrl5", jinja_common(5, messages=[jinja_message("CHATBOT", tool_calls=[jinja_call("0", 'say"<hi>&', {})])]),
     ['<xelt:tool_call id="0" name="say&quot;&lt;hi&gt;&amp;"></xelt:tool_call>'], []),
    ("format 5: the document turn is written as xelt elements and keeps special tokens in its items",
     "vrl5-strict", jinja_common(5, documents=[{"id": "d1", "data": "see <|IMG_PATCH|> & <b>"}, DOC], messages=[jinja_message("USER", text_item("q", J))]),
     [f"{E}{S}{CHATBOT}{DOC_THINKING}"
      '<xelt:tool_calls><xelt:tool_call id="0" name="direct-injected-document"></xelt:tool_call></xelt:tool_calls>'
      f"{E}{S}{SYSTEM}"
      '<xelt:tool_results><xelt:tool_result id="0" is_error="false"><xelt:tool_result_item index="0">"see <|IMG_PATCH|> &amp; &lt;b&gt;"</xelt:tool_result_item>'
      '<xelt:tool_result_item index="1">{"id": "d1", "snippet": "s"}</xelt:tool_result_item></xelt:tool_result></xelt:tool_results>'
      f"{E}{S}{CHATBOT}<|START_THINKING|>"], []),
    ("format 5: a run of tool messages is one system turn of results; is_error is written",
     "vrl5", jinja_common(5, messages=[tool_result(1, {"content": "a<b"}), dict(tool_result(2, [1]), is_error=True)]),
     [f"{S}{SYSTEM}<xelt:tool_results>"
      '<xelt:tool_result id="1" is_error="false"><xelt:tool_result_item index="0">{"content": "a&lt;b"}</xelt:tool_result_item></xelt:tool_result>'
      '<xelt:tool_result id="2" is_error="true"><xelt:tool_result_item index="0">[1]</xelt:tool_result_item></xelt:tool_result>'
      f"</xelt:tool_results>{E}"], []),
]


@pytest.mark.parametrize("label,template_id,variables,present,absent", PIECES, ids=[c[0] for c in PIECES])
def test_prompt_pieces(label, template_id, variables, present, absent, tmp_path):
    for engine, text in (
        ("ours", render_ours(quenlo_command(), template_id, variables, tmp_path)),
        ("reference", render_reference(template_id, variables)),
    ):
        missing = in_order(text, present)
        assert missing is None, f"{engine}: missing or out of order: {missing!r}\n{text}"
        for piece in absent:
            assert piece not in text, f"{engine}: unexpected {piece!r}"
