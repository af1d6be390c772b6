"""examples/ray_batch.py on a local Ray instance: every row it writes equals what the single
calls give for the same input line."""

import importlib.util
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

import tarvex_quenlo as tq

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "ray_batch.py"

if importlib.util.find_spec("ray") is None:
    if os.environ.get("CI") == "1":
        pytest.fail("ray is not installed: CI installs ray[data] for this test", pytrace=False)
    pytest.skip("ray is not installed (pip install 'ray[data]') to run the Ray example",
                allow_module_level=True)


def request(rng, i):
    messages = [{"role": "user", "content": [{"type": "text", "text": f"Question {i}: caf\u00e9?"}]}]
    if rng.random() < 0.4:
        messages += [
            {"role": "chatbot", "tool_calls": [{"id": f"c{i}", "name": "search",
                                                "parameters": '{"q": "x"}'}]},
            {"role": "tool", "tool_call_id": f"c{i}",
             "content": [{"type": "document", "document": {"text": f"result {i} \U0001f327"}}]},
            {"role": "chatbot", "content": [{"type": "text", "text": "Found it."}]},
            {"role": "user", "content": [{"type": "text", "text": "More?"}]},
        ]
    config = {"messages": messages}
    if rng.random() < 0.3:
        config["documents"] = [{"title": "Doc", "text": "x" * rng.randint(0, 40)}]
    if i % 97 == 5:
        config["messages"][0]["role"] = "bogus"  # fails: its error text stands in its place
    return config


PIECES = [
    "<|START_THINKING|>Check <co>the data</co: 0:[0]>.<|END_THINKING|>",
    "<|START_TEXT|>Z\u00fcrich had <co>1,234 mm</co: 0:[0,1],1:[2]> of rain.<|END_TEXT|>",
    '<|START_ACTION|>[{"tool_call_id": "0", "tool_name": "web", "parameters": {"q": "rain"}}]'
    "<|END_ACTION|>",
    "plain tail \u00e9",
]


def output(rng):
    return "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 4)))


def test_ray_example_rows_equal_single_calls(tmp_path):
    rng = random.Random(3)
    configs = [request(rng, i) for i in range(300)]
    texts = [output(rng) for _ in range(300)]
    (tmp_path / "requests.jsonl").write_text(
        "".join(json.dumps(c, ensure_ascii=False) + "\n" for c in configs), encoding="utf-8")
    (tmp_path / "outputs.jsonl").write_text(
        "".join(json.dumps({"text": t}, ensure_ascii=False) + "\n" for t in texts),
        encoding="utf-8")

    run = subprocess.run(
        [sys.executable, str(EXAMPLE), "--num-cpus", "2", "--threads", "2", "--batch-size", "64",
         "--requests", "requests.jsonl", "--prompts", "prompts.jsonl",
         "--outputs", "outputs.jsonl", "--parsed", "parsed.jsonl"],
        cwd=tmp_path, capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]

    prompts = [json.loads(line) for line in
               (tmp_path / "prompts.jsonl").read_text(encoding="utf-8").splitlines()]
    assert len(prompts) == len(configs)
    for i, (config, row) in enumerate(zip(configs, prompts)):
        try:
            expected, error = tq.render_vrl4(config), False
        except ValueError as e:
            expected, error = str(e), True
        assert row == {"prompt": expected, "error": error}, i
    assert sum(row["error"] for row in prompts) == 4  # i = 5, 102, 199, 296

    parsed = [json.loads(line) for line in
              (tmp_path / "parsed.jsonl").read_text(encoding="utf-8").splitlines()]
    assert len(parsed) == len(texts)
    options = tq.PyFilterOptions().vrl4()
    for i, (text, row) in enumerate(zip(texts, parsed)):
        expected = tq.PyFilter(options).process_full_text(text).to_dict()
        got = {**row, "citations": json.loads(row["citations"]),
               "tool_calls": json.loads(row["tool_calls"])}
        assert got == {k: expected[k] for k in ("content", "reasoning", "citations", "tool_calls")}, i
