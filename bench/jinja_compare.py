#!/usr/bin/env python3
"""Compares the engine's parse + render time on the corpus of chat templates with Python peers,
all measured in the same run on the same 10-turn conversation:

  - Jinja2, fresh environment (from_string + render), as transformers renders;
  - Jinja2, render only of a precompiled template;
  - minijinja (PyPI), parse + render, where it renders the template.

Usage: jinja_compare.py --bench BUILD/bench/jinja_bench [--min-time 0.2] [--filter REGEX]
Prints one line per template and the median ratios (peer time / our parse + render time; > 1
means faster); the last ratio sets Jinja2's render-only time against our render-only time. Our
parse throughput (source MB/s of building the environment and parsing, alone) closes the report.
Each template's engine benchmarks run just before its peers are timed, and both sides count CPU
time, so that a busy machine tilts the ratios as little as it can."""

from __future__ import annotations

import argparse
import json
import re
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
from datetime import datetime
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from jinja_reference import hf_env, shared_dir  # noqa: E402


def conversation() -> dict:
    messages = [{"role": "system", "content": "You are a helpful assistant."}]
    for turn in range(5):
        messages.append(
            {"role": "user", "content": f"Question {turn}: what is the capital of France, and why?"}
        )
        messages.append(
            {
                "role": "assistant",
                "content": f"Answer {turn}: Paris. It has been the seat of government for centuries.",
            }
        )
    return {
        "messages": messages,
        "add_generation_prompt": True,
        "bos_token": "<s>",
        "eos_token": "</s>",
    }


def per_call(fn, min_time: float) -> float:
    """CPU seconds per call: the best of three runs of enough calls to take `min_time`. CPU time,
    as the engine's side reports, so that other load on the machine does not tilt the ratios."""
    timer = timeit.Timer(fn, timer=time.process_time)
    number, _ = timer.autorange()
    number = max(number, int(number * min_time / 0.2))
    return min(timer.repeat(repeat=3, number=number)) / number


def minijinja_env():
    import minijinja

    def raise_exception(message):
        raise ValueError(message)

    def tojson(value, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        return json.dumps(
            value, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys
        )

    env = minijinja.Environment()
    env.trim_blocks = True
    env.lstrip_blocks = True
    env.add_function("raise_exception", raise_exception)
    env.add_function("strftime_now", lambda fmt: datetime.now().strftime(fmt))
    env.add_filter("tojson", tojson)
    return env


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="path to the jinja_bench binary")
    ap.add_argument("--min-time", type=float, default=0.2)
    ap.add_argument("--filter", default="")
    args = ap.parse_args()

    corpus = shared_dir() / "corpus" / "chat_templates"
    variables = conversation()
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(variables, f)
        vars_path = f.name
    ours: dict[str, float] = {}
    ours_render: dict[str, float] = {}
    ours_parse_mbs: dict[str, float] = {}

    def bench_pattern(template: str) -> str:
        """The template's name as a benchmark filter: the library's regex refuses re.escape's
        `\\-`, so only the characters special to it are escaped."""
        return re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", template)

    def measure_ours(template: str) -> None:
        """Runs the engine's benchmarks of one template, just before its peers are timed, so that
        both sides of each ratio see the same machine."""
        cmd = [
            args.bench,
            f"--vars={vars_path}",
            "--benchmark_format=json",
            # A plain number of seconds: the benchmark library installed here refuses "0.2s" and
            # falls back to its default.
            f"--benchmark_min_time={args.min_time}",
            # Three runs, of which the best counts, as per_call() takes the best of three for
            # the peers: the same statistic on both sides of each ratio.
            "--benchmark_repetitions=3",
            f"--benchmark_filter=/{bench_pattern(template)}$",
        ]
        report = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
        for b in report["benchmarks"]:
            if b.get("error_occurred") or b.get("run_type", "iteration") != "iteration":
                continue
            kind, name = b["name"].split("/", 1)
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
            if kind == "parse":
                mbs = b["bytes_per_second"] / 1e6
                ours_parse_mbs[name] = max(ours_parse_mbs.get(name, 0.0), mbs)
                continue
            best = ours if kind == "parse_render" else ours_render
            best[name] = min(best.get(name, float("inf")), b["cpu_time"] * scale)

    try:
        mj = minijinja_env()
    except ImportError:
        mj = None

    ratios = {
        "jinja2_fresh": [],
        "jinja2_render": [],
        "minijinja": [],
        "jinja2_render (our render only)": [],
    }
    parse_mbs: list[float] = []
    print(
        f"{'template':60} {'ours us':>9} {'ours rend':>9} {'j2 fresh':>9} {'j2 rend':>9} "
        f"{'minijinja':>9} {'parse MB/s':>10}"
    )
    for path in sorted(corpus.glob("*.jinja")):
        if args.filter and not re.search(args.filter, path.name):
            continue
        source = path.read_text(encoding="utf-8")
        env = hf_env()
        try:
            compiled = env.from_string(source)
            expected = compiled.render(**variables)
        except Exception:
            continue  # Jinja2 itself refuses this conversation
        measure_ours(path.name)
        if path.name not in ours:
            print(f"{path.name:60} (not rendered by quenlo)")
            continue
        t_ours = ours[path.name]
        t_fresh = per_call(lambda: hf_env().from_string(source).render(**variables), args.min_time)
        t_render = per_call(lambda: compiled.render(**variables), args.min_time)
        t_mj = None
        if mj is not None:
            try:
                mj.render_str(source, **variables)
                t_mj = per_call(lambda: mj.render_str(source, **variables), args.min_time)
            except Exception:
                t_mj = None
        ratios["jinja2_fresh"].append(t_fresh / t_ours)
        ratios["jinja2_render"].append(t_render / t_ours)
        t_ours_render = ours_render.get(path.name)
        if t_ours_render:
            ratios["jinja2_render (our render only)"].append(t_render / t_ours_render)
        if t_mj is not None:
            ratios["minijinja"].append(t_mj / t_ours)
        mj_text = f"{t_mj * 1e6:9.1f}" if t_mj is not None else f"{'-':>9}"
        mbs = ours_parse_mbs.get(path.name)
        if mbs is not None:
            parse_mbs.append(mbs)
        mbs_text = f"{mbs:10.0f}" if mbs is not None else f"{'-':>10}"
        print(
            f"{path.name:60} {t_ours * 1e6:9.1f} {(t_ours_render or 0) * 1e6:9.1f} "
            f"{t_fresh * 1e6:9.1f} {t_render * 1e6:9.1f} {mj_text} {mbs_text}"
        )
        del expected
    print()
    for key, values in ratios.items():
        if values:
            print(
                f"median ratio vs {key:32}: {statistics.median(values):7.2f}x "
                f"(min {min(values):.2f}x, max {max(values):.2f}x, {len(values)} templates)"
            )
    if parse_mbs:
        print(
            f"median parse throughput{'':27}: {statistics.median(parse_mbs):7.0f} MB/s "
            f"(min {min(parse_mbs):.0f}, max {max(parse_mbs):.0f}, {len(parse_mbs)} templates)"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
