"""Cost of one PyFilter.write_decoded call from Python on a realistic format-4 output.

The output (reasoning, then an answer with citations) is cut into tokens of 1 to 8 bytes with a
fixed seed and streamed through a new vrl4 filter per run. Reported: the median nanoseconds per
write_decoded call; measured in the same run over the same tokens, process_full per token (all
tokens in one call, for comparison) and a loop that calls a trivial builtin per token (the floor
of any per-token call from Python), with the ratio of write_decoded to that floor.

Times are CPU time of the process, so that other work on the machine disturbs them less.

Usage: python bench/python_filter_bench.py [--tokens N] [--runs R]
"""

import argparse
import random
import statistics
import time

from tarvex_quenlo import PyFilter

REASONING = (
    "The user wants to know how the rainfall in Zürich compared with the long-term average. "
    "The first search result <co>gives the monthly totals for 2023</co: 0:[0]>, and the second "
    "one <co>lists the averages from 1991 to 2020</co: 0:[1]>. I should compare them month by "
    "month and mention the wettest month. "
)
ANSWER = (
    "In 2023 Zürich received <co>1,234 mm of rain</co: 0:[0]>, about <co>10% more than the "
    "1991–2020 average</co: 0:[0],1:[0,2]>. The wettest month was <co>July, with 180 mm</co: "
    "0:[0]>, while February stayed unusually dry. "
)


def build_output(target_bytes):
    reasoning, answer = [], []
    while len("".join(reasoning).encode()) < target_bytes // 3:
        reasoning.append(REASONING)
    while len("".join(answer).encode()) < 2 * target_bytes // 3:
        answer.append(ANSWER)
    return ("<|START_THINKING|>" + "".join(reasoning) + "<|END_THINKING|><|START_RESPONSE|>" +
            "".join(answer) + "<|END_RESPONSE|>")


def cut(text, rng):
    """Tokens of 1 to 8 UTF-8 bytes, never cutting a character."""
    tokens, i = [], 0
    while i < len(text):
        size = rng.randint(1, 8)
        j = i + 1
        while j < len(text) and len(text[i:j + 1].encode()) <= size:
            j += 1
        tokens.append(text[i:j])
        i = j
    return tokens


def time_filter(tokens):
    f = PyFilter.vrl4()
    write = f.write_decoded
    start = time.process_time_ns()
    for token in tokens:
        write(token)
    elapsed = time.process_time_ns() - start
    f.flush_partials()
    return elapsed


def time_process_full(tokens):
    f = PyFilter.vrl4()
    start = time.process_time_ns()
    f.process_full(tokens)
    return time.process_time_ns() - start


def time_baseline(tokens):
    sink = [].append
    start = time.process_time_ns()
    for token in tokens:
        sink(token)
    return time.process_time_ns() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tokens", type=int, default=4096, help="approximate tokens per run")
    parser.add_argument("--runs", type=int, default=51)
    args = parser.parse_args()

    tokens = cut(build_output(args.tokens * 4 + 64), random.Random(42))
    # Warm up the allocator and the interpreter's caches for both loops.
    for _ in range(3):
        time_filter(tokens)
        time_baseline(tokens)
    filter_ns, full_ns, baseline_ns = [], [], []
    for _ in range(args.runs):  # interleaved, so that drift affects all alike
        filter_ns.append(time_filter(tokens) / len(tokens))
        full_ns.append(time_process_full(tokens) / len(tokens))
        baseline_ns.append(time_baseline(tokens) / len(tokens))

    f, p, b = (statistics.median(filter_ns), statistics.median(full_ns),
               statistics.median(baseline_ns))
    result = PyFilter.vrl4().process_full(tokens)
    print(f"tokens per run: {len(tokens)} ({sum(len(t.encode()) for t in tokens)} bytes, "
          f"{len(result.citations)} citations)")
    print(f"write_decoded:  {f:8.1f} ns per call (median of {args.runs} runs; "
          f"min {min(filter_ns):.1f}, max {max(filter_ns):.1f})")
    print(f"process_full:   {p:8.1f} ns per token (all tokens in one call)")
    print(f"baseline:       {b:8.1f} ns per call ([].append per token)")
    print(f"ratio:          {f / b:8.1f}x the baseline")


if __name__ == "__main__":
    main()
