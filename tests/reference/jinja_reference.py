"""Renders Jinja test cases with the reference engine (Jinja2) in the library's environment, many
cases per process so that a test run starts Python once.

Reads one JSON object per line from standard input: {"template": "...", "data": {...}}.
Writes one JSON object per line, in the same order: {"out": "..."} for a rendered template, or
{"error": "..."} when the reference refuses it (at compile time or while rendering).
"""

import collections.abc
import functools
import json
import signal
import sys
from pathlib import Path

# The environment is the one the Python differential tests use, defined once beside them.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from jinja_reference import library_env  # noqa: E402


class Lazy:
    """A lazy filter result that prints without its memory address. Jinja2's lazy filters return
    generators and iterators, whose repr ("<generator object select_or_reject at 0x7f...>",
    "<list_reverseiterator object at 0x7f...>") cannot be matched;
    this one iterates the same items, is just as unsized and unreversible, and prints as this
    engine prints a lazy result."""

    def __init__(self, items):
        self._items = items

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._items)

    def __repr__(self):
        return "<generator object>"


def printable_lazy(filter_function):
    @functools.wraps(filter_function)  # keeps the context or environment it is passed
    def wrapped(*args, **kwargs):
        result = filter_function(*args, **kwargs)
        return Lazy(result) if isinstance(result, collections.abc.Iterator) else result

    return wrapped


def reference_env():
    env = library_env()
    for name in ("select", "reject", "map", "selectattr", "rejectattr", "batch", "slice",
                 "unique", "items", "reverse"):
        env.filters[name] = printable_lazy(env.filters[name])
    return env


class OutOfTime(Exception):
    pass


def out_of_time(signum, frame):
    raise OutOfTime("the reference ran out of time")


def render_case(env, request):
    template = env.from_string(request["template"])
    return {"out": template.render(**(request.get("data") or {}))}


def main():
    env = reference_env()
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
