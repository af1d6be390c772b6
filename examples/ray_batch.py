"""Render chat requests into prompts and parse model outputs into rows, with Ray Data.

Ray spreads the blocks of a dataset over the cluster's workers; inside each task the batch calls
of tarvex_quenlo use all the CPUs the task was given, with the interpreter lock released:

    requests.jsonl --read_text--> map_batches(render_vrl4_batch) --> prompts.jsonl
    outputs.jsonl  --read_json--> map_batches(process_full_text_batch + to_dict) --> parsed.jsonl

Input: one chat request per line (a dict as render_vrl4 takes it), and one model output per line
({"text": "<|START_THINKING|>..."}). Output: one {"prompt": ...} per request, and one row per
output with its content, reasoning, citations and tool calls, in input order. A request that
fails to render gives its error text instead of a prompt (errors="return") and an "error": true.

Usage:
    python examples/ray_batch.py --requests requests.jsonl --prompts prompts.jsonl \\
        --outputs outputs.jsonl --parsed parsed.jsonl [--num-cpus 2] [--threads 2]
Without --num-cpus it joins the cluster that `ray start` runs, or starts a local one.
"""

import argparse
import json

import ray

import tarvex_quenlo as tq


def render_requests(batch, threads):
    """One batch of request lines (a numpy column "text") to prompts."""
    configs = [json.loads(line) for line in batch["text"]]
    prompts = tq.render_vrl4_batch(configs, threads=threads, errors="return")
    # An error text stands in the list where the prompt would be; a prompt starts with the
    # template's first token, an error with one of the two prefixes the renderer raises.
    failed = [p.startswith(("Invalid config: ", "Render error: ")) for p in prompts]
    return {"prompt": prompts, "error": failed}


def parse_outputs(batch, options, threads):
    """One batch of model outputs (a numpy column "text") to rows of the parsed result.

    Citations and tool calls are kept as JSON text: lists of nested records that are empty in
    one block and full in the next would otherwise give the blocks different Arrow schemas."""
    results = tq.process_full_text_batch(options, list(batch["text"]), threads=threads)
    rows = [r.to_dict() for r in results]
    return {
        "content": [r["content"] for r in rows],
        "reasoning": [r["reasoning"] for r in rows],
        "citations": [json.dumps(r["citations"], ensure_ascii=False) for r in rows],
        "tool_calls": [json.dumps(r["tool_calls"], ensure_ascii=False) for r in rows],
    }


def write_jsonl(dataset, path):
    """Streams the dataset's rows into one JSON-lines file, in order. (For outputs too large for
    one file, `dataset.write_json(directory)` writes one file per block from the workers.)"""
    with open(path, "w", encoding="utf-8") as out:
        for batch in dataset.iter_batches(batch_format="pandas"):
            for row in batch.to_dict(orient="records"):
                out.write(json.dumps(row, ensure_ascii=False) + "\n")


def run(requests, prompts, outputs, parsed, threads, batch_size=256):
    # Rows come out in the order of the input files, so line i of each output belongs to line i
    # of its input.
    ray.data.DataContext.get_current().execution_options.preserve_order = True

    rendered = ray.data.read_text(requests).map_batches(
        render_requests, fn_kwargs={"threads": threads}, batch_size=batch_size, num_cpus=threads)
    write_jsonl(rendered, prompts)

    # The options are built once here and shipped to the workers by pickling.
    options = tq.PyFilterOptions().vrl4()
    rows = ray.data.read_json(outputs, lines=True).map_batches(
        parse_outputs, fn_kwargs={"options": options, "threads": threads},
        batch_size=batch_size, num_cpus=threads)
    write_jsonl(rows, parsed)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", required=True, help="JSON lines of chat requests")
    parser.add_argument("--prompts", required=True, help="where the prompts go")
    parser.add_argument("--outputs", required=True, help="JSON lines of model outputs")
    parser.add_argument("--parsed", required=True, help="where the parsed rows go")
    parser.add_argument("--num-cpus", type=int, default=None,
                        help="start a local Ray with this many CPUs")
    parser.add_argument("--threads", type=int, default=2,
                        help="CPUs per task, and threads of each batch call")
    parser.add_argument("--batch-size", type=int, default=256)
    args = parser.parse_args()
    ray.init(num_cpus=args.num_cpus)
    try:
        run(args.requests, args.prompts, args.outputs, args.parsed, args.threads, args.batch_size)
    finally:
        ray.shutdown()


if __name__ == "__main__":
    main()
