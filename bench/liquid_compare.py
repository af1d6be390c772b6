#!/usr/bin/env python3
"""Compares the C++ Liquid engine with python-liquid and Ruby Liquid on the same workloads, in one run.

Runs the `liquid_bench` binary (Google Benchmark, JSON output), then times python-liquid and the
Ruby original (Shopify Liquid, through one `ruby` process; skipped with a note when Ruby or its
liquid gem is missing) on the same templates and data (parse + render, and render of a parsed
template), and prints how many times faster the C++ engine is. Usage:

    python3 bench/liquid_compare.py BUILD_DIR/bench/liquid_bench [--min-time SECONDS]
"""

import argparse
import json
import os
import subprocess
import sys
import time
import timeit
from pathlib import Path

from liquid import Environment

HERE = Path(__file__).resolve().parent

# Times each workload in Ruby Liquid: CPU time per call, best of five repeats of at least
# MIN_TIME seconds each, for parse + render and for render of a parsed template.
RUBY_TIMER = r"""
require "json"
require "liquid"
def cpu = Process.clock_gettime(Process::CLOCK_PROCESS_CPUTIME_ID)
def per_call(min_time)
  number = 1
  loop do
    t = cpu; number.times { yield }; break if cpu - t >= 0.2 || number >= 1 << 24
    number *= 2
  end
  number = [number, (number * min_time / 0.2).to_i].max
  (1..5).map { t = cpu; number.times { yield }; (cpu - t) / number }.min * 1e9
end
request = JSON.parse($stdin.read)
out = request["workloads"].to_h do |name, (source, data)|
  parsed = Liquid::Template.parse(source)
  full = per_call(request["min_time"]) { Liquid::Template.parse(source).render(data) }
  render = per_call(request["min_time"]) { parsed.render(data) }
  [name, { "parse_render" => full, "render" => render }]
end
puts JSON.generate(out)
"""


def ruby_times(loads: dict[str, tuple[str, dict]], min_time: float) -> dict[str, dict[str, float]] | None:
    """Ruby Liquid's times per workload, or None (with a note) when Ruby Liquid is not installed."""
    request = json.dumps({"workloads": loads, "min_time": min_time})
    try:
        proc = subprocess.run(["ruby", "-e", RUBY_TIMER], input=request, capture_output=True, text=True)
    except FileNotFoundError:
        print("note: ruby is not installed; Ruby Liquid is left out", file=sys.stderr)
        return None
    if proc.returncode != 0:
        print(f"note: Ruby Liquid is left out: {proc.stderr.strip()[:300]}", file=sys.stderr)
        return None
    return json.loads(proc.stdout)


def shared_dir() -> Path:
    return Path(os.environ.get("QUENLO_SHARED_DIR", HERE.parent / ".." / "shared")).resolve()


def workloads() -> dict[str, tuple[str, dict]]:
    out = {
        "chat_10_turns": (
            (HERE / "data" / "liquid_chat.liquid").read_text(),
            json.loads((HERE / "data" / "liquid_chat.json").read_text()),
        )
    }
    fixtures = shared_dir() / "conformance" / "liquid" / "benchmark_fixtures"
    for fixture in ("002", "004", "005"):
        index = fixtures / fixture / "templates" / "index.liquid"
        if index.exists():
            out[f"fixture_{fixture}"] = (index.read_text(), json.loads((fixtures / fixture / "data.json").read_text()))
    return out


def per_call_ns(fn, min_time: float) -> float:
    """Best CPU time per call over five repeats, each running at least `min_time` seconds.

    CPU time on both sides keeps the ratio meaningful on a machine that other jobs share."""
    timer = timeit.Timer(fn, timer=time.process_time)
    number, _ = timer.autorange()
    number = max(number, int(number * min_time / 0.2))
    return min(timer.repeat(repeat=5, number=number)) / number * 1e9


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bench", help="path to the liquid_bench binary")
    parser.add_argument("--min-time", type=float, default=0.5, help="seconds per measurement")
    args = parser.parse_args()

    env = dict(os.environ, QUENLO_BENCH_DATA=str(HERE / "data"))
    proc = subprocess.run(
        [args.bench, "--benchmark_format=json", f"--benchmark_min_time={args.min_time}",
         "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
        capture_output=True, text=True, check=True, env=env,
    )
    ours: dict[str, float] = {}
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    for b in json.loads(proc.stdout)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        ours[b["run_name"]] = b["cpu_time"] * scale[b["time_unit"]]

    env = Environment()
    loads = workloads()
    ruby = ruby_times(loads, args.min_time) or {}
    rows = []
    for name, (source, data) in loads.items():
        parsed = env.from_string(source)
        peer_full = per_call_ns(lambda: env.from_string(source).render(**data), args.min_time)
        peer_render = per_call_ns(lambda: parsed.render(**data), args.min_time)
        for kind, peer in (("parse_render", peer_full), ("render", peer_render)):
            mine = ours.get(f"liquid_{kind}/{name}")
            if mine is None:
                continue
            rb = ruby.get(name, {}).get(kind)
            rows.append((name, kind, mine, peer, rb))

    print("CPU time per render, median of three runs (C++), best of five (python-liquid, Ruby Liquid)")
    print(f"{'workload':<16} {'measure':<13} {'C++ (us)':>9} {'python-liquid (us)':>19} {'speed-up':>9}"
          f" {'Ruby Liquid (us)':>17} {'speed-up':>9}")
    for name, kind, mine, peer, rb in rows:
        ruby_cols = f" {rb / 1e3:>17.2f} {rb / mine:>8.1f}x" if rb else f" {'-':>17} {'-':>9}"
        print(f"{name:<16} {kind:<13} {mine / 1e3:>9.2f} {peer / 1e3:>19.2f} {peer / mine:>8.1f}x{ruby_cols}")
    for label, column in (("python-liquid", 3), ("Ruby Liquid", 4)):
        full = [r[column] / r[2] for r in rows if r[1] == "parse_render" and r[column]]
        if full:
            product = 1.0
            for r in full:
                product *= r
            print(f"geometric mean speed-up over {label} on parse + render: {product ** (1 / len(full)):.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
