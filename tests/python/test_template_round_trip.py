"""The markup the templates write for a past chatbot turn is the markup the filter parses.

A generated conversation ends with a chatbot turn (tool calls with nested arguments, or thinking
and an answer with citations). It is rendered with a built-in template; the chatbot turn is cut
from the prompt exactly as the template wrote it and fed, a few characters at a time, to the
filter configuration that belongs to the template. The tool calls (ids as renumbered in the
prompt, names, arguments as JSON values), the citations (spans and sources), the reasoning and
the answer text must come back.

The prompt comes from the library's render functions when the module has them, otherwise from the
preparation model of template_cases rendered by our engines (the C++ round trip covers the
library's renderer meanwhile). The document ids of the citation sources need the filter's message
history and are checked when the module has `with_message_history`.
"""

import json
import random
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jinja_reference import find_quenlo  # noqa: E402
from template_cases import (  # noqa: E402
    TEMPLATES,
    json_escape_string,
    json_value,
    render_ours,
    request,
    variable_map,
)

q = pytest.importorskip("tarvex_quenlo")

S, E, CHATBOT = "<|START_OF_TURN_TOKEN|>", "<|END_OF_TURN_TOKEN|>", "<|CHATBOT_TOKEN|>"

# Template id -> the filter configuration that reads its markup.
FILTERS = {
    "vrl3-liquid": lambda: q.PyFilterOptions().vrl3(),
    "vrl3-v1": lambda: q.PyFilterOptions().vrl3(),
    "vrl3-v2": lambda: q.PyFilterOptions().vrl3(),
    "vrl3-v3": lambda: q.PyFilterOptions().vrl3(),
    "vrl4-liquid": lambda: q.PyFilterOptions().vrl4(),
    "vrl4-v1": lambda: q.PyFilterOptions().vrl4(),
    "vrl4-v2": lambda: q.PyFilterOptions().vrl4(),
    "vrl4-hf": lambda: q.PyFilterOptions().vrl4(),
    "vrl5": lambda: q.PyFilterOptions().vrl5(),
    "vrl5-no-escape": lambda: q.PyFilterOptions().vrl5().xelt_nested_xml(False),
    "vrl5-strict": lambda: q.PyFilterOptions().vrl5().xelt_nested_xml(False).xelt_decode_xml_text(True),
}

# Text that is safe inside every format: no special tokens of the formats, no citation tags and,
# for the unescaped xelt bodies, no closing tags of the elements (those cannot come back by
# design: a past turn's text is not escaped against the markup that frames it).
WORDS = ["the", "report", "grew", "naïve", "数据", "东京", "🙂", "x,y", "a:b", 'say "hi"', "back\\slash",
         "tab\there", "line\nbreak", "<b>bold</b>", "R&D", "&amp;", "{{ x }}", "'q'", "a<b", "c>d"]


def words(rng: random.Random, low: int, high: int) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(low, high)))


def arguments(rng: random.Random) -> dict:
    args = {}
    for key in rng.sample(["q", "n", "opt", "tags", "ü"], rng.randint(0, 4)):
        value = json_value(rng)
        args[key] = words(rng, 1, 3) if isinstance(value, str) else scrub(rng, value)
    return args


def scrub(rng: random.Random, value):
    """Replaces the generator's strings (which may hold special tokens) with safe ones."""
    if isinstance(value, str):
        return words(rng, 0, 3)
    if isinstance(value, list):
        return [scrub(rng, v) for v in value]
    if isinstance(value, dict):
        return {k.replace('"', ""): scrub(rng, v) for k, v in value.items()}
    return value


def document_id(document) -> str:
    value = document.get("id") if isinstance(document, dict) else None
    return value if isinstance(value, str) else ""


def id_table(messages: list[dict], documents: list[dict]) -> list[list[str]]:
    """Row p: the document id behind each result of the call at position p, in prompt order."""
    rows: list[list[str]] = []
    positions: dict[str, int] = {}
    if documents:
        rows.append([document_id(d) for d in documents])
    for m in messages:
        if m["role"] == "tool":
            key = m.get("tool_call_id") or ""
            if key not in positions:
                positions[key] = len(rows)
                rows.append([])
            for item in m.get("content", []):
                if item["type"] == "document":
                    rows[positions[key]].append(document_id(item.get("document")))
                elif item["type"] == "multipart" and item.get("multipart") and item["multipart"][0].get("document") is not None:
                    rows[positions[key]].append(document_id(item["multipart"][0]["document"]))
                else:
                    rows[positions[key]].append("")
        else:
            for call in m.get("tool_calls", []):
                if call["id"] not in positions:
                    positions[call["id"]] = len(rows)
                    rows.append([])
    return rows


def conversation(rng: random.Random, fmt: int, ends_with_calls: bool) -> tuple[dict, dict]:
    """A request whose last message is a chatbot turn, and what that turn holds."""
    config = request(rng, fmt)
    config["escaped_special_tokens"] = {}
    config["response_prefix"] = None
    messages = config["messages"]
    while messages and messages[-1]["role"] == "chatbot":
        messages.pop()
    if ends_with_calls:
        calls = [
            {"id": f"final_{i}", "name": rng.choice(["search", "fetch", 'odd"name', "a<b>&c", "日本"]),
             "parameters": json.dumps(arguments(rng), ensure_ascii=rng.random() < 0.5)}
            for i in range(rng.randint(1, 3))
        ]
        content = [{"type": "text", "text": "plan " + words(rng, 1, 4)}] if rng.random() < 0.7 else []
        messages.append({"role": "chatbot", "content": content, "tool_calls": calls})
        return config, {"calls": calls, "plan": content[0]["text"] if content else ""}
    answer = "Answer: " + words(rng, 4, 10) + "."
    thinking = "Thinking " + words(rng, 1, 5)
    rows = id_table(messages, config["documents"])
    cited = [t for t, row in enumerate(rows) if row]
    citations = []
    at = 0
    for _ in range(rng.randint(0, 3)):
        if at >= len(answer) - 2 or not cited:
            break
        start = rng.randint(at, len(answer) - 2)
        end = rng.randint(start + 1, min(len(answer), start + 12))
        sources = [{"tool_call_index": t, "tool_result_indices": sorted(rng.sample(range(len(rows[t])), rng.randint(1, len(rows[t]))))}
                   for t in sorted(rng.sample(cited, rng.randint(1, min(2, len(cited)))))]
        citations.append({"start_index": start, "end_index": end, "text": answer[start:end],
                          "sources": sources, "is_thinking": False})
        at = end + 1
    content = [{"type": "thinking", "thinking": thinking}, {"type": "text", "text": answer}]
    messages.append({"role": "chatbot", "content": content, "citations": citations})
    return config, {"answer": answer, "thinking": thinking, "citations": citations}


def chatbot_turn(prompt: str) -> str:
    """The conversation's last chatbot turn, as the template wrote it (without its turn tokens):
    the turn before the opening of the next one, which every prompt ends with."""
    generation = prompt.rindex(S + CHATBOT)
    start = prompt.rindex(S + CHATBOT, 0, generation) + len(S + CHATBOT)
    return prompt[start: prompt.index(E, start)]


# With the library's render functions the prompt comes from them, otherwise from the modelled
# variable maps rendered by our engines; with `with_message_history` the filter gets the history
# and the document ids of the citations are checked too.
LIBRARY_RENDER = hasattr(q, "render_vrl4")
HISTORY = hasattr(q.PyFilterOptions, "with_message_history")


def render_prompt(template_id: str, config: dict, workdir: Path) -> str:
    _, engine, fmt = TEMPLATES[template_id]
    if LIBRARY_RENDER:
        config = dict(config)
        if engine == "jinja":
            config["use_jinja"] = True
            config["template_id"] = template_id
        return {3: q.render_vrl3, 4: q.render_vrl4, 5: q.render_vrl5}[fmt](config)
    quenlo = find_quenlo()
    assert quenlo, "the quenlo command is not installed"
    return render_ours(quenlo, template_id, variable_map(config, fmt, engine), workdir)


def filter_for(template_id: str, config: dict):
    options = FILTERS[template_id]()
    if HISTORY:
        options = options.with_message_history(config["messages"], config["documents"])
    return q.PyFilter(options)


def tokens(rng: random.Random, text: str) -> list[str]:
    out, at = [], 0
    while at < len(text):
        step = rng.randint(1, 5)
        out.append(text[at: at + step])
        at += step
    return out


def feed(f, text: str, rng: random.Random):
    results = [f.write_decoded(t) for t in tokens(rng, text)]
    results.append(f.flush_partials())
    content = "".join(r.content or "" for r in results)
    reasoning = "".join(r.reasoning or "" for r in results)
    citations = [c for r in results for c in r.citations]
    calls: dict[int, dict] = {}
    for r in results:
        for call in r.tool_calls:
            entry = calls.setdefault(call.index, {"id": "", "name": "", "arguments": ""})
            entry["id"] += call.id
            entry["name"] += call.name
            entry["arguments"] += call.arguments
    return content, reasoning, citations, [calls[i] for i in sorted(calls)]


@pytest.mark.parametrize("template_id", list(FILTERS))
def test_chatbot_turn_comes_back_through_the_filter(template_id, tmp_path):
    fmt = TEMPLATES[template_id][2]
    for n in range(24):
        rng = random.Random(f"round trip/{template_id}/{n}")
        with_calls = n % 2 == 0
        config, last = conversation(rng, fmt, with_calls)
        turn = chatbot_turn(render_prompt(template_id, config, tmp_path))
        content, reasoning, citations, calls = feed(filter_for(template_id, config), turn, rng)
        label = f"{template_id} conversation {n}: {turn!r}"
        if with_calls:
            positions = call_positions(config)
            assert [c["id"] for c in calls] == [str(positions[c["id"]]) for c in last["calls"]], label
            # Formats 3 and 4 hand names back as written inside the JSON string (escapes are not
            # decoded, by design of their action parser); format 5 decodes the attribute.
            expected_names = [c["name"] if fmt == 5 else json_escape_string(c["name"]) for c in last["calls"]]
            assert [c["name"] for c in calls] == expected_names, label
            assert [json.loads(c["arguments"]) for c in calls] == [json.loads(c["parameters"]) for c in last["calls"]], label
            assert content == "", label
        else:
            assert content == last["answer"], label
            # Format 3 leaves thinking out of past turns when reasoning is disabled.
            skipped = fmt == 3 and config["reasoning_type"] == "disabled"
            assert reasoning == ("" if skipped else last["thinking"]), label
            expected = [
                (c["start_index"], c["end_index"], c["text"],
                 [(s["tool_call_index"], s["tool_result_indices"]) for s in c["sources"]])
                for c in last["citations"]
            ]
            got = [(c.start_index, c.end_index, c.text,
                    [(s.tool_call_index, s.tool_result_indices) for s in c.sources]) for c in citations]
            assert got == expected, label
            if HISTORY:
                rows = id_table(config["messages"], config["documents"])
                assert [[s.document_ids for s in c.sources] for c in citations] == [
                    [[rows[s["tool_call_index"]][r] for r in s["tool_result_indices"]] for s in c["sources"]]
                    for c in last["citations"]
                ], label


def call_positions(config: dict) -> dict[str, int]:
    positions: dict[str, int] = {}
    next_position = 1 if config["documents"] else 0
    for m in config["messages"]:
        keys = [m["tool_call_id"]] if m["role"] == "tool" else [c["id"] for c in m.get("tool_calls", [])]
        for key in keys:
            if key not in positions:
                positions[key] = next_position
                next_position += 1
    return positions
