"""Speed-up of the batch calls over a loop of single calls, in the same run on the same inputs.

Outputs: 10,000 realistic format-4 model outputs (reasoning with citations, tool calls, answers
with citations, of varying length), parsed once by a loop of PyFilter(options).process_full_text
and once by process_full_text_batch. Requests: 10,000 chat requests (turns, tool calls and
results, documents, tools), rendered once by a loop of render_vrl4 and once by render_vrl4_batch.
Reported: wall-clock seconds of each (the best of R runs) and the ratio single / batch. The
batch results are checked to equal the single ones.

Usage: python bench/python_batch_bench.py [--count N] [--runs R] [--threads T]
"""

import argparse
import os
import random
import time

import tarvex_quenlo as tq

REASONING = [
    "The user asks about the rainfall in Z\u00fcrich. ",
    "The first result <co>gives the monthly totals for 2023</co: 0:[0]>. ",
    "The second one <co>lists the averages from 1991 to 2020</co: 0:[1]>. ",
    "I should compare them month by month and name the wettest month. ",
]
ANSWER = [
    "In 2023 Z\u00fcrich received <co>1,234 mm of rain</co: 0:[0]>, ",
    "about <co>10% more than the 1991\u20132020 average</co: 0:[0],1:[0,2]>. ",
    "The wettest month was <co>July, with 180 mm</co: 0:[0]>, ",
    "while February stayed unusually dry. ",
]


def output(rng):
    text = "<|START_THINKING|>" + "".join(rng.choice(REASONING) for _ in range(rng.randint(1, 6)))
    text += "<|END_THINKING|>"
    if rng.random() < 0.3:
        calls = ",\n".join(
            f'    {{"tool_call_id": "{k}", "tool_name": "web_search", '
            f'"parameters": {{"query": "rain Z\u00fcrich {2000 + k}", "limit": {k + 3}}}}}'
            for k in range(rng.randint(1, 3)))
        return text + f"<|START_ACTION|>[\n{calls}\n]<|END_ACTION|>"
    text += "<|START_TEXT|>" + "".join(rng.choice(ANSWER) for _ in range(rng.randint(2, 12)))
    return text + "<|END_TEXT|>"


def request(rng, i):
    messages = [{"role": "system", "content": [{"type": "text", "text": "Answer briefly."}]}]
    for turn in range(rng.randint(1, 4)):
        messages.append({"role": "user", "content": [
            {"type": "text", "text": f"Question {i}.{turn}: how wet was Z\u00fcrich in {2000 + turn}?"}]})
        if rng.random() < 0.5:
            call_id = f"c{i}_{turn}"
            messages.append({"role": "chatbot", "tool_calls": [
                {"id": call_id, "name": "web_search", "parameters": '{"query": "rain"}'}]})
            messages.append({"role": "tool", "tool_call_id": call_id, "content": [
                {"type": "document", "document": {"title": f"Result {k}", "text": "Rain " * 20}}
                for k in range(rng.randint(1, 3))]})
        messages.append({"role": "chatbot", "content": [
            {"type": "text", "text": "It rained about 1,234 mm."}]})
    messages.append({"role": "user", "content": [{"type": "text", "text": "And in July?"}]})
    config = {"messages": messages}
    if rng.random() < 0.5:
        config["available_tools"] = [{"name": "web_search", "description": "Search the web.",
                                      "parameters": {"type": "object", "properties": {
                                          "query": {"type": "string"}}, "required": ["query"]}}]
    if rng.random() < 0.3:
        config["documents"] = [{"title": "Almanac", "text": "Spring is wet."}]
    return config


def best(runs, fn):
    times, result = [], None
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args()
    rng = random.Random(1)
    texts = [output(rng) for _ in range(args.count)]
    configs = [request(rng, i) for i in range(args.count)]
    options = tq.PyFilterOptions().vrl4()
    threads = args.threads or len(os.sched_getaffinity(0))

    single_t, single = best(args.runs, lambda: [tq.PyFilter(options).process_full_text(t)
                                                for t in texts])
    batch_t, batch = best(args.runs, lambda: tq.process_full_text_batch(options, texts,
                                                                        args.threads))
    assert batch == single
    mb = sum(len(t.encode()) for t in texts) / 1e6
    print(f"parse {args.count} outputs ({mb:.1f} MB) on {threads} threads: "
          f"single {single_t:.3f} s, batch {batch_t:.3f} s, speed-up {single_t / batch_t:.2f}x")

    single_t, single = best(args.runs, lambda: [tq.render_vrl4(c) for c in configs])
    batch_t, batch = best(args.runs, lambda: tq.render_vrl4_batch(configs, args.threads))
    assert batch == single
    print(f"render {args.count} requests on {threads} threads: "
          f"single {single_t:.3f} s, batch {batch_t:.3f} s, speed-up {single_t / batch_t:.2f}x")


if __name__ == "__main__":
    main()
