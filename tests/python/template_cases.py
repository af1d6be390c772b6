"""Variable maps for the built-in templates, and the engines that render them.

The maps are built the way the renderer prepares a request: a seeded generator writes realistic
chat requests (system, user, chatbot and tool turns; tool calls with nested arguments; tool
results holding documents; top-level documents; citations; images; thinking; every switch), and
a small model of the preparation turns each request into the Liquid form and the Jinja form of
the template variables. The differential tests render every map with our engines (through
`quenlo liquid` and `quenlo jinja`) and with the reference engines (python-liquid, Jinja2 in the
library's environment) and compare the texts byte for byte.

Everything a test needs is a list of `Case` values; maps produced by the library's own renderer
(`quenlo render --vars`) can be wrapped in `Case` just the same.
"""

from __future__ import annotations

import functools
import json
import random
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

TEMPLATE_DIR = Path(__file__).resolve().parents[2] / "src" / "templating" / "templates"

# Template id -> (file, engine, format).
TEMPLATES: dict[str, tuple[str, str, int]] = {
    "vrl3-liquid": ("vrl3.liquid", "liquid", 3),
    "vrl3-v1": ("vrl3-v1.jinja", "jinja", 3),
    "vrl3-v2": ("vrl3-v2.jinja", "jinja", 3),
    "vrl3-v3": ("vrl3-v3.jinja", "jinja", 3),
    "vrl4-liquid": ("vrl4.liquid", "liquid", 4),
    "vrl4-v1": ("vrl4-v1.jinja", "jinja", 4),
    "vrl4-v2": ("vrl4-v2.jinja", "jinja", 4),
    "vrl4-hf": ("vrl4-hf.jinja", "jinja", 4),
    "vrl5": ("vrl5.jinja", "jinja", 5),
    "vrl5-strict": ("vrl5-strict.jinja", "jinja", 5),
    "vrl5-no-escape": ("vrl5-no-escape.jinja", "jinja", 5),
}


def template_source(template_id: str) -> str:
    return (TEMPLATE_DIR / TEMPLATES[template_id][0]).read_text(encoding="utf-8")


@dataclass
class Case:
    """One rendering: a template and the variable map its engine receives."""

    template_id: str
    variables: dict
    label: str = ""


# ---- JSON spelling -------------------------------------------------------------------------------


def add_spaces(text: str) -> str:
    """One blank after every "," and ":" outside strings."""
    out = []
    in_string = escaped = False
    for ch in text:
        out.append(ch)
        if in_string:
            if ch == "\\":
                escaped = not escaped
            elif ch == '"' and not escaped:
                in_string = False
            else:
                escaped = False
        elif ch == '"':
            in_string = True
        elif ch in ",:":
            out.append(" ")
    return "".join(out)


def to_json(value) -> str:
    """Compact JSON, insertion order, non-ASCII kept, then spaced: the library's `tojson`."""
    return add_spaces(json.dumps(value, separators=(",", ":"), ensure_ascii=False))


def json_escape_string(text: str) -> str:
    return json.dumps(text, ensure_ascii=False)[1:-1]


# ---- reference engines ---------------------------------------------------------------------------


def jinja_reference_env():
    """Jinja2 as the library sets it up: trim and lstrip blocks, no kept trailing newline, default
    (lenient) undefined, no auto-escaping, and the library's `tojson`."""
    import jinja2

    env = jinja2.Environment(
        trim_blocks=True,
        lstrip_blocks=True,
        keep_trailing_newline=False,
        undefined=jinja2.Undefined,
        autoescape=False,
    )
    env.filters["tojson"] = to_json
    return env


@functools.cache
def reference_template(template_id: str):
    source = template_source(template_id)
    if TEMPLATES[template_id][1] == "jinja":
        return jinja_reference_env().from_string(source)
    import liquid

    return liquid.Template(source)


def render_reference(template_id: str, variables: dict) -> str:
    return reference_template(template_id).render(**variables)


def ruby_liquid_available() -> bool:
    if shutil.which("ruby") is None:
        return False
    probe = subprocess.run(["ruby", "-e", 'require "liquid"'], capture_output=True)
    return probe.returncode == 0


RUBY_RENDER = (
    'require "liquid"; require "json"; '
    "cases = JSON.parse(File.read(ARGV[1])); "
    "template = Liquid::Template.parse(File.read(ARGV[0])); "
    "print JSON.generate(cases.map { |vars| template.render(vars) })"
)


def render_ruby_liquid(template_id: str, maps: list[dict]) -> list[str]:
    """Renders many maps with Shopify's Liquid (one ruby process)."""
    with tempfile.TemporaryDirectory() as tmp:
        vars_path = Path(tmp) / "maps.json"
        vars_path.write_text(json.dumps(maps, ensure_ascii=False), encoding="utf-8")
        proc = subprocess.run(
            ["ruby", "-e", RUBY_RENDER, str(TEMPLATE_DIR / TEMPLATES[template_id][0]), str(vars_path)],
            capture_output=True,
            timeout=120,
        )
        if proc.returncode != 0:
            raise AssertionError(proc.stderr.decode("utf-8", "replace"))
        return json.loads(proc.stdout.decode("utf-8"))


def render_ours(quenlo: str, template_id: str, variables: dict, workdir: Path) -> str:
    """Renders through `quenlo jinja` (the library's environment) or `quenlo liquid`."""
    file, engine, _ = TEMPLATES[template_id]
    vars_path = workdir / "vars.json"
    vars_path.write_text(json.dumps(variables, ensure_ascii=False), encoding="utf-8")
    proc = subprocess.run(
        [quenlo, engine, str(TEMPLATE_DIR / file), "--vars", str(vars_path)],
        capture_output=True,
        timeout=60,
    )
    if proc.returncode != 0:
        raise AssertionError(
            f"quenlo {engine} failed on {template_id}: {proc.stderr.decode('utf-8', 'replace')}"
        )
    return proc.stdout.decode("utf-8")


# ---- requests ------------------------------------------------------------------------------------

WORDS = [
    "the", "report", "shows", "revenue", "grew", "in", "spring", "übersicht", "naïve", "café",
    "数据", "分析", "données", "東京", "weather", "tomorrow", "x,y", "a:b", 'say "hi"', "back\\slash",
    "tab\there", "line\nbreak", "<b>bold</b>", "R&D", "emoji 🙂", "{{ not a tag }}", "{% raw %}",
    "<|START_OF_TURN_TOKEN|>", "<|IMG_PATCH|>", "&amp;", "'quoted'",
]
TOOL_NAMES = ["web_search", "lookup", "calc", "fetch_doc", 'odd"name', "a<b>&c"]
REPLACEMENTS = {"<|START_OF_TURN_TOKEN|>": "START_OF_TURN_TOKEN", "<|END_OF_TURN_TOKEN|>": "END_OF_TURN_TOKEN"}


def text(rng: random.Random, low: int = 1, high: int = 8) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(low, high)))


def json_value(rng: random.Random, depth: int = 0):
    kind = rng.choice(["str", "int", "float", "bool", "null", "list", "dict"] if depth < 3 else ["str", "int", "bool", "null"])
    if kind == "str":
        return text(rng, 0, 4)
    if kind == "int":
        return rng.choice([0, 3, -7, 42, 2**40])
    if kind == "float":
        return rng.choice([1.0, 2.5, -0.125, 1e-3, 3.25e10])
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "null":
        return None
    if kind == "list":
        return [json_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    return {rng.choice(["q", "n", "opt", "x", "tags", "k y", 'k"q']) + str(i): json_value(rng, depth + 1) for i in range(rng.randint(0, 3))}


def document(rng: random.Random, index: int, simple: bool = False) -> dict:
    doc: dict = {}
    if rng.random() < 0.8:
        doc["id"] = f"doc-{index}" if rng.random() < 0.9 else index
    shape = rng.random()
    if shape < 0.3 and not simple:
        doc["data"] = rng.choice([text(rng), {"title": text(rng, 1, 3), "snippet": text(rng)}, ""])
    else:
        doc["title"] = text(rng, 1, 3)
        doc["snippet"] = text(rng, 3, 12)
        if rng.random() < 0.3:
            doc["score"] = rng.choice([0.5, 1.0, 12])
    return doc


def request(rng: random.Random, fmt: int, simple: bool = False) -> dict:
    """A chat request in the shape of the render configuration. A simple request keeps to what the
    Liquid templates and the first Jinja templates write alike: one answer text per chatbot turn,
    documents without a `data` entry, no unknown roles, a JSON schema only in JSON mode, and for
    format 3 no reasoning."""
    messages: list[dict] = []
    call_count = 0
    pending_calls: list[str] = []
    if rng.random() < 0.6:
        messages.append({"role": "system", "content": [{"type": "text", "text": text(rng)}]})
    for _ in range(rng.randint(1, 4)):
        items = [{"type": "text", "text": text(rng)} for _ in range(rng.randint(1, 2))]
        if rng.random() < 0.2:
            items.insert(rng.randint(0, len(items)), {"type": "image", "image": {"template_placeholder": "<|IMG_PATCH|>" * rng.randint(1, 2)}})
        messages.append({"role": "user", "content": items})
        if rng.random() < 0.5:
            calls = []
            for _ in range(rng.randint(1, 3)):
                call_id = f"call_{call_count}"
                call_count += 1
                args = {k: json_value(rng) for k in rng.sample(["q", "n", "opt", "tags", "when"], rng.randint(0, 3))}
                calls.append({"id": call_id, "name": rng.choice(TOOL_NAMES), "parameters": json.dumps(args)})
                pending_calls.append(call_id)
            content = []
            if rng.random() < 0.8:
                content.append({"type": "text", "text": "I will " + text(rng)})
            messages.append({"role": "chatbot", "content": content, "tool_calls": calls})
            for call_id in list(pending_calls):
                results = []
                for k in range(rng.randint(1, 3)):
                    pick = rng.random()
                    if pick < 0.5:
                        results.append({"type": "document", "document": document(rng, k, simple)})
                    elif pick < 0.8:
                        results.append({"type": "text", "text": text(rng)})
                    elif pick < 0.9:
                        results.append({"type": "image", "image": {"template_placeholder": "<|IMG_PATCH|>"}})
                    elif fmt != 3:
                        results.append({"type": "multipart", "multipart": [{"type": "text", "text": text(rng)}, {"type": "image", "image": {"template_placeholder": "<|IMG_PATCH|>"}}]})
                messages.append({"role": "tool", "tool_call_id": call_id, "content": results})
                if rng.random() < 0.15:
                    # A second message for the same call in the same run.
                    messages.append({"role": "tool", "tool_call_id": call_id, "content": [{"type": "text", "text": text(rng)}]})
            pending_calls.clear()
        answer = text(rng, 3, 10)
        content = []
        citations = []
        if rng.random() < 0.4:
            thinking = text(rng)
            content.append({"type": "thinking", "thinking": thinking})
        content.append({"type": "text", "text": answer})
        if rng.random() < 0.4 and call_count:
            length = len(answer)
            start = rng.randint(0, max(0, length - 2))
            end = rng.randint(start + 1, length)
            sources = [{"tool_call_index": rng.randint(0, call_count), "tool_result_indices": sorted(rng.sample(range(3), rng.randint(1, 2)))} for _ in range(rng.randint(1, 2))]
            citations.append({"start_index": start, "end_index": end, "text": answer[start:end], "sources": sources, "is_thinking": False})
        if rng.random() < 0.1 and not simple:
            content.append({"type": "text", "text": "and " + text(rng)})
        message = {"role": "chatbot", "content": content}
        if citations:
            message["citations"] = citations
        if rng.random() < 0.85:
            messages.append(message)
    if rng.random() < 0.05 and not simple:
        messages.append({"role": "unknown", "content": [{"type": "text", "text": text(rng)}]})
    tools = []
    for name in rng.sample(TOOL_NAMES, rng.randint(0, 3)):
        tools.append({
            "name": name,
            "description": text(rng),
            "parameters": {"type": "object", "properties": {"q": {"type": "string", "description": text(rng, 1, 3)}}, "required": ["q"]},
        })
    documents = [document(rng, i, simple) for i in range(rng.choice([0, 0, 1, 2, 3]))]
    config: dict = {
        "messages": messages,
        "documents": documents,
        "available_tools": tools,
        "dev_instruction": rng.choice([None, None, "", text(rng)]),
        "reasoning_type": rng.choice([None, "enabled", "disabled"]),
        "response_prefix": rng.choice([None, None, "Sure", text(rng, 1, 2)]),
        "json_mode": rng.random() < 0.2,
        "json_schema": rng.choice([None, None, None, '{"type": "object"}']),
        "escaped_special_tokens": REPLACEMENTS if rng.random() < 0.5 else {},
        "additional_template_fields": {},
    }
    if simple:
        if not config["json_mode"]:
            config["json_schema"] = None
        if fmt == 3 and config["reasoning_type"] == "enabled":
            config["reasoning_type"] = None
    if rng.random() < 0.2:
        config["additional_template_fields"] = {"greeting": text(rng, 1, 2), "messages": "overwritten"}
    if fmt == 3:
        config["safety_mode"] = rng.choice([None, "none", "strict", "contextual", "unknown"])
        config["citation_quality"] = rng.choice(["on", "off", None, "unknown"])
        config["skip_preamble"] = rng.random() < 0.15
    else:
        config["platform_instruction"] = rng.choice([None, None, "", text(rng)])
        config["grounding"] = rng.choice(["enabled", "disabled", None, "unknown"])
    return config


# ---- preparation ---------------------------------------------------------------------------------


def replace_tokens(value, replacements: dict):
    if isinstance(value, str):
        for key in sorted(replacements, key=lambda k: k.encode("utf-8")):
            value = value.replace(key, replacements[key])
        return value
    if isinstance(value, list):
        return [replace_tokens(v, replacements) for v in value]
    if isinstance(value, dict):
        out: dict = {}
        for k, v in value.items():
            out[replace_tokens(k, replacements)] = replace_tokens(v, replacements)
        return out
    return value


def with_citations(text: str, citations: list[dict]) -> str:
    markers = []
    for c in citations:
        groups: dict[int, list[int]] = {}
        for s in c["sources"]:
            groups.setdefault(s["tool_call_index"], []).extend(s["tool_result_indices"])
        source_list = ",".join(f"{t}:[{','.join(map(str, r))}]" for t, r in sorted(groups.items()))
        markers.append((c["start_index"], "<co>"))
        markers.append((c["end_index"], f"</co: {source_list}>"))
    markers.sort(key=lambda m: m[0])
    chars = list(text)
    out = []
    for n in range(len(chars) + 1):
        out.extend(m for pos, m in markers if pos == n)
        if n < len(chars):
            out.append(chars[n])
    return "".join(out)


def tool_item(item: dict, replacements: dict) -> str:
    kind = item["type"]
    if kind == "text":
        return to_json({"content": replace_tokens(item["text"], replacements)})
    if kind == "image":
        return to_json({"image_content": item["image"]["template_placeholder"]})
    if kind == "document":
        return to_json(replace_tokens(item["document"], replacements))
    return "[" + ", ".join(tool_item(i, replacements) for i in item["multipart"]) + "]"


def prepare_messages(config: dict) -> list[dict]:
    """The prepared (Liquid) form of the messages."""
    messages, replacements = config["messages"], config["escaped_special_tokens"]
    positions: dict[str, int] = {}
    next_position = 1 if config["documents"] else 0
    for m in messages:
        keys = [m["tool_call_id"]] if m["role"] == "tool" else [c["id"] for c in m.get("tool_calls", [])]
        for key in keys:
            if key not in positions:
                positions[key] = next_position
                next_position += 1
    out: list[dict] = []
    slots: dict[str, tuple[int, int]] = {}
    for m in messages:
        if m["role"] == "tool":
            if not out or out[-1]["role"] != "TOOL":
                out.append({"role": "TOOL", "tool_calls": [], "content": [], "tool_results": []})
            results = out[-1]["tool_results"]
            slot = slots.get(m["tool_call_id"])
            if slot is None or slot[0] != len(out) - 1:
                results.append({"tool_call_id": positions[m["tool_call_id"]], "documents": []})
                slot = (len(out) - 1, len(results) - 1)
                slots[m["tool_call_id"]] = slot
            results[slot[1]]["documents"].extend(tool_item(i, replacements) for i in m["content"])
            continue
        items = m.get("content", [])
        citations = m.get("citations", [])
        content = []
        for k, item in enumerate(items):
            applicable = citations if len(items) == 1 else [c for c in citations if c["is_thinking"] == (k == 0)] if k < 2 else []
            if item["type"] == "text":
                data = item["text"] if m["role"] == "system" else with_citations(replace_tokens(item["text"], replacements), applicable)
                content.append({"type": "text", "data": data})
            elif item["type"] == "thinking":
                content.append({"type": "thinking", "data": with_citations(replace_tokens(item["thinking"], replacements), applicable)})
            elif item["type"] == "image":
                content.append({"type": "image", "data": item["image"]["template_placeholder"]})
        calls = [
            to_json({"tool_call_id": str(positions[c["id"]]), "tool_name": c["name"], "parameters": json.loads(c["parameters"])})
            for c in m.get("tool_calls", [])
        ]
        out.append({"role": m["role"].upper(), "tool_calls": calls, "content": content, "tool_results": []})
    return out


def jinja_messages(prepared: list[dict], xelt: bool) -> list[dict]:
    out = []
    for m in prepared:
        if m["tool_results"]:
            groups: dict[int, dict] = {}
            for result in m["tool_results"]:
                group = groups.get(result["tool_call_id"])
                if group is None:
                    group = {"role": "tool", "tool_call_id": result["tool_call_id"], "content": []}
                    groups[result["tool_call_id"]] = group
                    out.append(group)
                for text_ in result["documents"]:
                    group["content"].append({"type": "document", "document": {"data": json.loads(text_)}})
            continue
        message = json.loads(json.dumps(m))
        if m["tool_calls"]:
            calls = []
            for text_ in m["tool_calls"]:
                call = json.loads(text_)
                name = call["tool_name"] if xelt else json_escape_string(call["tool_name"])
                calls.append({"id": call["tool_call_id"], "type": "function", "function": {"name": name, "arguments": call["parameters"]}})
            message["tool_calls"] = calls
        if message["role"].lower() != "tool":
            for k, item in enumerate(message["content"]):
                if k == 0 and item["type"] == "text" and m["tool_calls"]:
                    item["type"] = "thinking"
                item[item["type"]] = item["data"]
        out.append(message)
    return out


def liquid_tools(config: dict) -> list[dict]:
    return [
        {"name": json_escape_string(t["name"]), "definition": {"description": json_escape_string(t["description"]), "json_schema": to_json(t["parameters"])}}
        for t in config["available_tools"]
    ]


def jinja_tools(config: dict) -> list[dict]:
    return [
        {"type": "function", "function": {"name": json_escape_string(t["name"]), "description": json_escape_string(t["description"]), "parameters": t["parameters"]}}
        for t in config["available_tools"]
    ]


def enum_text(value):
    return None if value is None else value.upper()


def variable_map(config: dict, fmt: int, engine: str) -> dict:
    """The template variables of one request, in the order the renderer sets them."""
    replacements = config["escaped_special_tokens"]
    prepared = prepare_messages(config)
    jinja = engine == "jinja"
    documents = (
        [replace_tokens(d, replacements) for d in config["documents"]]
        if jinja
        else [to_json(replace_tokens(d, replacements)) for d in config["documents"]]
    )
    messages = jinja_messages(prepared, xelt=fmt == 5) if jinja else prepared
    tools = jinja_tools(config) if jinja else liquid_tools(config)
    v = dict(config["additional_template_fields"])
    reasoning = config["reasoning_type"]
    if fmt == 3:
        v["preamble"] = config["dev_instruction"]
        v["messages"] = messages
        v["documents"] = documents
        v["available_tools"] = tools
        v["citation_mode"] = enum_text(config["citation_quality"])
        v["safety_mode"] = enum_text(config["safety_mode"])
        if reasoning is not None:
            v["reasoning_options"] = {"enabled": reasoning == "enabled"}
        v["skip_preamble"] = config["skip_preamble"]
        v["skip_thinking"] = reasoning == "disabled"
    else:
        v["developer_instruction"] = config["dev_instruction"]
        v["platform_instruction_override"] = config["platform_instruction"]
        v["messages"] = messages
        v["documents"] = documents
        v["available_tools"] = tools
        v["grounding"] = enum_text(config["grounding"])
    v["response_prefix"] = config["response_prefix"] or ""
    v["json_schema"] = config["json_schema"]
    v["json_mode"] = config["json_mode"]
    if jinja:
        v["add_generation_prompt"] = True
        v["bos_token"] = "<BOS_TOKEN>"
        v["regen_tool_call_ids"] = False
        v["convert_first_system_msg"] = False
        v["tools"] = tools
        if reasoning is not None:
            v["reasoning"] = reasoning == "enabled"
        if config["json_mode"] or config["json_schema"] is not None:
            v["response_format"] = {"type": "json_object"}
            if config["json_schema"] is not None:
                v["response_format"]["schema"] = config["json_schema"]
        if fmt == 3:
            v["developer_preamble"] = v["preamble"]
            if config["citation_quality"] != "off":
                v["enable_citations"] = True
        else:
            v["developer_preamble"] = v["developer_instruction"]
            v["enable_citations"] = config["grounding"] == "enabled"
    return v


def raw_caller_extras(rng: random.Random, variables: dict) -> dict:
    """Settings the library never passes but callers of the raw Jinja templates may: regenerated
    ids, the first system message as developer preamble, reasoning effort, chat-style thinking
    fields, undefined switches. They reach template paths the library's maps leave alone."""
    v = json.loads(json.dumps(variables))
    for key in ("regen_tool_call_ids", "convert_first_system_msg", "skip_thinking", "safety_mode", "grounding"):
        if key in v and rng.random() < 0.3:
            del v[key]
    if rng.random() < 0.4:
        v["regen_tool_call_ids"] = True
    if rng.random() < 0.4:
        v["convert_first_system_msg"] = True
        if rng.random() < 0.5:
            v["developer_preamble"] = v["developer_instruction"] = None
    if rng.random() < 0.3:
        v.pop("reasoning", None)
        v["reasoning_effort"] = rng.choice(["none", "NONE", "high"])
    if rng.random() < 0.2:
        v["thinking_default_val"] = "default thought"
    if rng.random() < 0.2:
        v["response_format"] = {"type": "json_object", "json_schema": {"type": "object", "required": ["a"]}}
    for m in v["messages"]:
        if m["role"].lower() == "chatbot" and rng.random() < 0.3:
            m[rng.choice(["tool_plan", "reasoning", "reasoning_content", "thinking"])] = "thought " + str(rng.random())[:5]
        if m["role"].lower() == "chatbot" and rng.random() < 0.1:
            m["role"] = "assistant"
        if m["role"] == "tool" and rng.random() < 0.2:
            m["is_error"] = True
        if m["role"] == "tool" and rng.random() < 0.1:
            m["content"] = rng.choice(["plain result", {"k": "v"}])
        if m["role"].lower() == "user" and rng.random() < 0.1:
            m["content"] = "a plain string turn"
    return v


def render_command_available(quenlo: str) -> bool:
    """Whether this build has `quenlo render`."""
    proc = subprocess.run([quenlo, "render", "--help"], capture_output=True, timeout=60)
    return b"unknown command" not in proc.stderr


def renderer_variables(quenlo: str, template_id: str, config: dict, workdir: Path) -> dict:
    """The variable map the library's renderer hands to the template, from `quenlo render --vars`
    with the request selecting that template."""
    _, engine, fmt = TEMPLATES[template_id]
    config = dict(config)
    if engine == "jinja":
        config["use_jinja"] = True
        config["template_id"] = template_id
    path = workdir / "config.json"
    path.write_text(json.dumps(config, ensure_ascii=False), encoding="utf-8")
    proc = subprocess.run([quenlo, "render", f"vrl{fmt}", str(path), "--vars"], capture_output=True, timeout=60)
    if proc.returncode != 0:
        raise AssertionError(f"quenlo render failed on {template_id}: {proc.stderr.decode('utf-8', 'replace')}")
    return json.loads(proc.stdout.decode("utf-8"))


def renderer_cases(quenlo: str, template_id: str, count: int, workdir: Path, seed: int = 0) -> list[Case]:
    """Like generated_cases, with the maps made by the library's renderer instead of the model."""
    fmt = TEMPLATES[template_id][2]
    return [
        Case(template_id, renderer_variables(quenlo, template_id, request(random.Random(f"{seed}/{template_id}/{n}"), fmt), workdir),
             f"{template_id} seed {seed} request {n} (maps from quenlo render)")
        for n in range(count)
    ]


def generated_cases(template_id: str, count: int, seed: int = 0) -> list[Case]:
    """`count` variable maps for one template, from seeded requests."""
    _, engine, fmt = TEMPLATES[template_id]
    cases = []
    for n in range(count):
        rng = random.Random(f"{seed}/{template_id}/{n}")
        config = request(rng, fmt)
        variables = variable_map(config, fmt, engine)
        label = f"{template_id} seed {seed} request {n}"
        if engine == "jinja" and rng.random() < 0.35:
            variables = raw_caller_extras(rng, variables)
            label += " (raw-caller settings)"
        cases.append(Case(template_id, variables, label))
    return cases
