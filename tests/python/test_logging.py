"""Forwarding of the library's log records to Python's logging, and what happens when a handler
re-enters the filter or fails."""

import logging
import sys

import pytest

from tarvex_quenlo import PyFilter

CITATIONS_LOGGER = "tarvex_quenlo.parsing.citations_filter"
# The result index "x" is not a number: the citation parser warns and drops it.
BAD_SOURCE = "<|START_TEXT|>a <co>b</co: 0:[x]>"


class Recorder(logging.Handler):
    def __init__(self, on_emit=None):
        super().__init__(logging.DEBUG)
        self.records = []
        self.on_emit = on_emit

    def emit(self, record):
        self.records.append(record)
        if self.on_emit is not None:
            self.on_emit(record)


@pytest.fixture
def citations_logger():
    logger = logging.getLogger(CITATIONS_LOGGER)
    saved = (logger.level, logger.propagate, list(logger.handlers))
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    yield logger
    logger.setLevel(saved[0])
    logger.propagate = saved[1]
    logger.handlers[:] = saved[2]
    vars(logger).pop("isEnabledFor", None)
    vars(logger).pop("log", None)


def test_records_reach_the_logger_named_by_the_target(citations_logger):
    recorder = Recorder()
    citations_logger.addHandler(recorder)
    result = PyFilter.vrl4().process_full_text(BAD_SOURCE)
    assert result.content == "a b"
    assert [(r.name, r.levelno, r.getMessage()) for r in recorder.records] == [
        (CITATIONS_LOGGER, logging.WARNING, "Invalid citation result index")]


def test_records_propagate_to_the_package_logger(caplog):
    with caplog.at_level(logging.WARNING, logger="tarvex_quenlo"):
        PyFilter.vrl4().process_full_text("<|START_TEXT|>a <co>b</co: x:[1]>")
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        (CITATIONS_LOGGER, "Invalid citation tool index")]


def test_a_disabled_logger_is_asked_and_nothing_is_logged(citations_logger):
    asked, logged = [], []
    citations_logger.isEnabledFor = lambda level: asked.append(level) or False
    citations_logger.log = lambda *args, **kwargs: logged.append(args)
    recorder = Recorder()
    citations_logger.addHandler(recorder)
    assert PyFilter.vrl4().process_full_text(BAD_SOURCE).content == "a b"
    assert asked == [logging.WARNING]
    assert logged == [] and recorder.records == []


def test_a_handler_that_reenters_the_filter_is_refused(citations_logger):
    f = PyFilter.vrl4()
    errors = []

    def reenter(record):
        for attempt in (lambda: f.write_decoded("x"), f.flush_partials, f.is_reasoning,
                        lambda: repr(f), lambda: f.process_full_text("y")):
            try:
                attempt()
            except RuntimeError as e:
                errors.append(str(e))

    citations_logger.addHandler(Recorder(reenter))
    for token in ("<|START_TEXT|>a <co>b</co: 0:", "[x]>", " c"):
        f.write_decoded(token)
    assert errors == ["Already borrowed", "Already borrowed", "Already mutably borrowed",
                      "Already mutably borrowed", "Already borrowed"]
    # The refused calls changed nothing, and the filter is usable once the call has returned.
    assert f.write_decoded(" d").content == " d"
    assert repr(f) == 'PyFilter("vrl4")'


def test_a_failing_handler_does_not_lose_the_result(citations_logger, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    def broken(record):
        raise RuntimeError("handler broke")

    # A handler whose emit raises (instead of calling handleError) lets the error out of log().
    citations_logger.addHandler(Recorder(broken))
    assert PyFilter.vrl4().process_full_text(BAD_SOURCE).content == "a b"
    assert len(unraisable) == 1
    assert isinstance(unraisable[0].exc_value, RuntimeError)
    assert str(unraisable[0].exc_value) == "handler broke"
