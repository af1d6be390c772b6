"""The render functions of the module: argument checks, the conversion and reading of the
configuration with their error texts, render errors, and the module's table."""

import inspect

import pytest

import tarvex_quenlo
from tarvex_quenlo import render_vrl3, render_vrl4, render_vrl5

USER = {"role": "user", "content": [{"type": "text", "text": "Hello there"}]}
RENDERERS = [render_vrl3, render_vrl4, render_vrl5]


def test_module_table_in_order():
    # The batch calls and the private reconstructors follow these (test_filter_api.py).
    names = [n for n in vars(tarvex_quenlo) if not n.startswith("__")][:9]
    assert names == ["PyFilterOptions", "PyFilter", "AccumulatedToolCall", "FilterAggregatedResult",
                     "SearchQueryDelta", "render_vrl3", "render_vrl4", "render_vrl5",
                     "parse_vision_generation"]


@pytest.mark.parametrize("render", RENDERERS)
def test_signatures_and_docstrings(render):
    assert render.__text_signature__ == "(config)"
    assert list(inspect.signature(render).parameters) == ["config"]
    doc = render.__doc__
    assert doc.splitlines()[0] == f"Render a Vorrel {render.__name__[-1]} format prompt."
    assert "The rendered prompt string." in doc


def test_docstrings_list_the_keys():
    for render, keys in [
        (render_vrl3, ["messages", "dev_instruction", "documents", "available_tools",
                       "safety_mode", "citation_quality", "reasoning_type", "skip_preamble",
                       "response_prefix", "json_schema", "json_mode",
                       "additional_template_fields", "escaped_special_tokens"]),
        (render_vrl4, ["messages", "dev_instruction", "platform_instruction", "documents",
                       "available_tools", "grounding", "response_prefix", "json_schema",
                       "json_mode", "additional_template_fields", "escaped_special_tokens"]),
    ]:
        lines = [line.strip() for line in render.__doc__.splitlines()]
        for key in keys:
            assert any(line.startswith(key + ":") for line in lines), key
    assert 'default "on"' in render_vrl3.__doc__
    assert 'default "enabled"' in render_vrl4.__doc__
    assert "same configuration as render_vrl4" in render_vrl5.__doc__


@pytest.mark.parametrize("render", RENDERERS)
def test_renders_a_str(render):
    prompt = render({"messages": [USER]})
    assert isinstance(prompt, str)
    assert "Hello there" in prompt
    # An empty configuration takes every default.
    assert isinstance(render({}), str)
    # Positional or keyword, and dict subclasses.
    assert render(config={"messages": [USER]}) == prompt

    class Config(dict):
        pass

    assert render(Config(messages=(USER,))) == prompt


@pytest.mark.parametrize("render", RENDERERS)
@pytest.mark.parametrize("config", [[], None, "{}", (("messages", []),)])
def test_config_must_be_a_dict(render, config):
    with pytest.raises(TypeError, match="argument 'config' must be dict"):
        render(config)


@pytest.mark.parametrize("config, message", [
    ({"messages": [USER], "n": 2**64}, "JSON number out of range"),
    ({"messages": [USER, {"role": "user", "content": b"x"}]},
     "invalid type: byte array, expected any valid JSON value"),
    ({"additional_template_fields": {1: "x"}}, "dict keys must have type str"),
    ({"documents": [object()]}, "unsupported type object"),
    # A set is an array by the time its shape is read.
    ({"available_tools": {"search"}},
     'available_tools[0]: invalid type: string "search", expected struct Tool'),
    ({"messages": [USER, {"role": "robot"}]},
     "messages[1].role: invalid Role 'robot', expected one of: unknown, system, user, chatbot, "
     "tool"),
    ({"messages": [USER], "json_mode": "yes"},
     'json_mode: invalid type: string "yes", expected a boolean'),
])
def test_invalid_config(config, message):
    for render in (render_vrl3, render_vrl4) if "json_mode" not in config else (render_vrl4,):
        with pytest.raises(ValueError) as raised:
            render(config)
        assert str(raised.value) == "Invalid config: " + message


def test_unknown_keys_name_the_format():
    with pytest.raises(ValueError, match=r"^Invalid config: unknown field `grounding`, expected "
                                         r"one of `messages`"):
        render_vrl3({"grounding": "enabled"})
    with pytest.raises(ValueError, match=r"^Invalid config: unknown field `safety_mode`"):
        render_vrl5({"safety_mode": "none"})


def test_render_errors():
    with pytest.raises(ValueError) as raised:
        render_vrl4({"use_jinja": True, "template_id": "vrl4-v9", "messages": [USER]})
    assert str(raised.value) == "Render error: Template validation error: unknown template id: vrl4-v9"
    with pytest.raises(ValueError, match="^Render error: Template parsing error: "):
        render_vrl4({"use_jinja": True, "template_jinja": "{% if %}", "messages": [USER]})
