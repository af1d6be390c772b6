"""Renders Jinja test cases with the reference engine (Jinja2) in the library's environment, many
cases per process so that a test run starts Python once.

Reads one JSON object per line from standard input: {"template": "...", "data": {...}}.
Writes one JSON object per line, in the same order: {"out": "..."} for a rendered template, or
{"error": "..."} when the reference refuses it (at compile time or while rendering).
"""

import json
import signal
import sys
from pathlib import Path

# The environment is the one the Python differential tests use, defined once beside them.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from jinja_reference import library_env  # noqa: E402


class OutOfTime(Exception):
    pass


def out_of_time(signum, frame):
    raise OutOfTime("the reference ran out of time")


def render_case(env, request):
    template = env.from_string(request["template"])
    return {"out": template.render(**(request.get("data") or {}))}


def main():
    env = library_env()
    signal.signal(signal.SIGALRM, out_of_time)
    out = open(sys.stdout.fileno(), "w", encoding="utf-8", newline="\n", closefd=False)
    for line in sys.stdin:
        request = json.loads(line)
        signal.alarm(int(request.get("timeout", 5)))
        try:
            reply = render_case(env, request)
        except (Exception, RecursionError) as exc:
            reply = {"error": f"{type(exc).__name__}: {exc}"}
        finally:
            signal.alarm(0)
        try:
            text = json.dumps(reply, ensure_ascii=False)
            text.encode("utf-8")
        except UnicodeEncodeError:
            # A lone surrogate in the output cannot travel as UTF-8; say so instead.
            text = json.dumps({"error": "output is not valid UTF-8"})
        out.write(text + "\n")
        out.flush()


if __name__ == "__main__":
    main()
