"""Differential tests of `quenlo liquid` against the reference engine, Shopify Liquid (the Ruby
original), on a table of our own cases.

Each case is rendered by both engines and the outputs must be equal byte for byte. The reference
runs in one `ruby` process for the whole session (see liquid_reference.py). A second table holds
the place where this engine departs from the reference on purpose, with the reason.
"""

import json
import sys
from pathlib import Path

import pytest

# The tests run with --import-mode=importlib, so the helper next to them is found explicitly.
sys.path.insert(0, str(Path(__file__).resolve().parent))
from liquid_reference import RubyLiquid, reference_required


@pytest.fixture(scope="session")
def ruby_liquid():
    why = RubyLiquid.unavailable()
    if why is not None:
        if reference_required():
            pytest.fail(f"the Liquid reference is required under CI: {why}")
        pytest.skip(f"Liquid reference unavailable: {why}")
    reference = RubyLiquid()
    yield reference
    reference.close()


CHAT = {
    "messages": [
        {"role": "System", "content": [{"type": "text", "text": "be brief"}]},
        {"role": "User", "content": [{"type": "text", "text": "hi"}, {"type": "text", "text": "there"}]},
        {"role": "Chatbot", "content": [{"type": "text", "text": "hello"}], "tool_calls": []},
        {"role": "User", "content": [{"type": "image", "data": "<img>"}]},
    ]
}

AGREE = [
    ("nil", "{{ nil }}|{{ x }}", {'x': None}),
    ("bools", "{{ true }} {{ false }} {{ t }}", {'t': True}),
    ("ints", "{{ 1 }} {{ -3 }} {{ i }}", {'i': 12345678901}),
    ("floats", "{{ 1.5 }} {{ f }} {{ g }} {{ h }}", {'f': 3.0, 'g': 0.1, 'h': -2.25}),
    ("range", "{{ (1..3) }}", {}),
    ("empty str", "[{{ '' }}]", {}),
    ("unicode", "{{ s | upcase }} {{ s | size }}", {'s': 'héllo wörld'}),
    ("chat loop", "{% for m in messages %}{% if forloop.first %}<BOS>{% endif %}<|{{ m.role | downcase | replace: 'user', 'U' | replace: 'chatbot', 'C' }}|>{{ m.content }}{% unless forloop.last %}\n{% endunless %}{% endfor %}", {'messages': [{'role': 'User', 'content': 'hi'}, {'role': 'Chatbot', 'content': 'yo'}]}),
    ("chat trim", "{%- for m in messages -%}\n{{ m.role }}: {{ m.content }}\n{%- endfor -%}\n", {'messages': [{'role': 'user', 'content': 'a'}, {'role': 'chatbot', 'content': 'b'}]}),
    ("blank block loop", "{% for m in messages %}\n  {% assign x = m %}\n{% endfor %}!", {'messages': [1, 2]}),
    ("size lists", "{{ messages | size }} {{ messages.size }} {% if messages.size > 1 %}many{% endif %}", {'messages': [1, 2, 3]}),
    ("first last", "{{ a | first }} {{ a | last }} {{ a.first }} {{ a.last }}", {'a': ['x', 'y', 'z']}),
    ("divided", "{{ 7 | divided_by: 2 }} {{ 7.0 | divided_by: 2 }} {{ -7 | divided_by: 2 }}", {}),
    ("modulo", "{{ -7 | modulo: 3 }} {{ 7 | modulo: -3 }} {{ 7.5 | modulo: 2 }}", {}),
    ("plus minus times", "{{ 1 | plus: 2 }} {{ 1 | plus: 2.0 }} {{ 0.1 | plus: 0.2 }} {{ 3 | times: 1.5 }} {{ 10 | minus: 20 }}", {}),
    ("ceil floor abs", "{{ 1.2 | ceil }} {{ -1.2 | floor }} {{ -3 | abs }} {{ '-2.5' | abs }}", {}),
    ("at least most", "{{ 3 | at_least: 5 }} {{ 3 | at_most: 1.5 }}", {}),
    ("slice edge", "{{ 'hello' | slice: -3, 2 }}|{{ 'hello' | slice: 10 }}|{{ 'hello' | slice: 0, 0 }}", {}),
    ("truncatewords", "{{ 'a b c' | truncatewords: 0 }}|{{ 'a b c' | truncatewords: -1 }}", {}),
    ("replace empty", "{{ 'abc' | replace: '', '-' }}|{{ 'aaa' | replace: 'a', 'aa' }}", {}),
    ("replace first last", "{{ 'a-b-c' | replace_first: '-', '+' }} {{ 'a-b-c' | replace_last: '-', '+' }} {{ 'a-b-c' | remove_last: '-' }}", {}),
    ("strip", "[{{ '  a  ' | strip }}][{{ '  a  ' | lstrip }}][{{ '  a  ' | rstrip }}]", {}),
    ("escape", "{{ '<a href=\"x\">&amp;</a>' | escape }}|{{ '&amp; & <' | escape_once }}", {}),
    ("escape-once-entities", "{{ '&amp; &#39; &#x1f; &a1; &1; &; &AMP; &#; &#12a;' | escape_once }}", {}),
    ("url", "{{ 'a b&c/d?é' | url_encode }}|{{ 'a+b%20c%2F' | url_decode }}", {}),
    ("newline_to_br strip_newlines", "{{ s | newline_to_br }}|{{ s | strip_newlines }}", {'s': 'a\nb\r\nc'}),
    ("strip_html", "{{ s | strip_html }}", {'s': '<p>a<br/>b</p><script>x</script>c'}),
    ("capitalize", "{{ 'hELLO wORLD' | capitalize }}", {}),
    ("default", "{{ nil | default: 'd' }}|{{ '' | default: 'd' }}|{{ false | default: 'd' }}|{{ false | default: 'd', allow_false: true }}|{{ 0 | default: 'd' }}|{{ ' ' | default: 'd' }}|{{ e | default: 'd' }}", {'e': []}),
    ("sort", "{{ a | sort | join: ',' }}|{{ a | sort_natural | join: ',' }}", {'a': ['b', 'B', 'a', 'C']}),
    ("sort prop", "{{ a | sort: 'n' | map: 'n' | join: ',' }}", {'a': [{'n': 3}, {'n': 1}, {'n': 2}]}),
    ("uniq compact", "{{ a | uniq | join: ',' }}|{{ b | compact | join: ',' }}", {'a': [1, 2, 1, '1'], 'b': [1, None, 2]}),
    ("map where", "{{ a | where: 'ok' | map: 'n' | join: ',' }}|{{ a | where: 'n', 2 | map: 'n' | join: ',' }}", {'a': [{'n': 1, 'ok': True}, {'n': 2, 'ok': False}, {'n': 3, 'ok': True}]}),
    ("concat reverse", "{{ a | concat: b | reverse | join: ',' }}", {'a': [1, 2], 'b': [3]}),
    ("date", "{{ 0 | date: '%Y-%m-%d %H:%M:%S' }}|{{ '2024-03-05T10:20:30Z' | date: '%a %b %d %Y %I %p %j' }}", {}),
    ("contains", "{% if 'abc' contains 'b' %}1{% endif %}{% if a contains 2 %}2{% endif %}{% if h contains 'k' %}3{% endif %}{% if a contains '2' %}4{% endif %}", {'a': [1, 2], 'h': {'k': 1}}),
    ("and or", "{% if true or false and false %}1{% endif %}{% if false and false or true %}2{% endif %}", {}),
    ("compare mixed", "{% if 1 == 1.0 %}1{% endif %}{% if '1' == 1 %}2{% endif %}{% if nil < 1 %}3{% endif %}{% if 'b' > 'a' %}4{% endif %}", {}),
    ("case", "{% case x %}{% when 1, 2 %}a{% when 2 %}b{% else %}c{% endcase %}", {'x': 2}),
    ("for features", "{% for i in (1..10) reversed limit: 3 offset: 2 %}{{ i }}{{ forloop.index }}{{ forloop.rindex0 }}{% endfor %}", {}),
    ("for hash", "{% for p in h %}{{ p[0] }}={{ p[1] }};{% endfor %}", {'h': {'b': 1, 'a': 2}}),
    ("for else", "{% for x in e %}x{% else %}none{% endfor %}", {'e': []}),
    ("parentloop", "{% for i in (1..2) %}{% for j in (1..2) %}{{ forloop.parentloop.index }}{{ forloop.index }} {% endfor %}{% endfor %}", {}),
    ("break continue", "{% for i in (1..6) %}{% if i == 2 %}{% continue %}{% endif %}{% if i == 5 %}{% break %}{% endif %}{{ i }}{% endfor %}", {}),
    ("cycle", "{% for i in (1..4) %}{% cycle 'a', 'b', 'c' %}{% endfor %}", {}),
    ("inc dec", "{% increment a %}{% increment a %}{% decrement b %}{{ a }}{{ b }}", {}),
    ("capture scope", "{% for i in (1..3) %}{% capture c %}{{ i }}{% endcapture %}{% endfor %}{{ c }}{{ i }}", {}),
    ("raw comment", "{% raw %}{{ x }}{% endraw %}{% comment %}hidden {{ y }}{% endcomment %}{% # note %}!", {}),
    ("echo liquid", "{% liquid\nassign x = 'a' | upcase\necho x\n%}", {}),
    ("ifchanged", "{% for i in a %}{% ifchanged %}{{ i }}{% endifchanged %}{% endfor %}", {'a': [1, 1, 2, 2, 1]}),
    ("tablerow", "{% tablerow i in (1..3) cols: 2 %}{{ i }}{% endtablerow %}", {}),
    ("literal escapes", "{{ 'a\\nb' }}", {}),
    ("whitespace", "a  {{- 'b' -}}  c\n{%- if true %} d {% endif -%}\n e", {}),
    # Chat-template shapes over a multi-turn conversation.
    ("turns with role tokens",
     "<BOS>{% for m in messages %}<|{{ m.role | downcase | replace: 'user', 'USER_TOKEN' | replace: 'chatbot', "
     "'CHATBOT_TOKEN' | replace: 'system', 'SYSTEM_TOKEN' }}|>{% for c in m.content %}{% if c.type == 'text' %}"
     "{{ c.text }}{% unless forloop.last %}\n{{ '' }}{% endunless %}{% else %}{{ c.data }}{% endif %}{% endfor %}"
     "<|END|>{% endfor %}<|CHATBOT_TOKEN|>", CHAT),
    ("blank blocks between turns",
     "{% for m in messages %}\n  {% assign role = m.role | downcase %}\n  {% if role == 'system' %}\n  {% endif %}\n"
     "{{ role }}{% unless forloop.last %}\n{% endunless %}{% endfor %}", CHAT),
    ("whitespace control around newlines",
     "{%- for m in messages -%}\n  {%- if forloop.first -%}\n    FIRST\n  {%- endif -%}\n  [{{- m.role -}}]\n"
     "  {%- if forloop.last %}\nLAST{% endif -%}\n{%- endfor -%}\n", CHAT),
    ("crlf trimming", "a \r\n{%- if true -%}\r\n b \r\n{%- endif -%}\r\n c", {}),
    ("documents after the first user turn",
     "{% assign done = false %}{% for m in messages %}{% assign r = m.role | downcase %}{% if r != 'system' and done == false %}"
     "[docs {{ docs | size }}]{% assign done = true %}{% endif %}<{{ r }}>{% endfor %}{% unless done %}[docs]{% endunless %}",
     {**CHAT, "docs": ["a", "b"]}),
    ("tool calls present but empty",
     "{% for m in messages %}{% if m.tool_calls %}T{{ m.tool_calls | size }}{% endif %}{% if m.tool_calls.size > 0 %}!{% endif %}{% endfor %}",
     CHAT),
    ("first and second items", "{% for m in messages %}{{ m.content[0].type }}/{{ m.content[1].text }};{% endfor %}", CHAT),
    ("loop metadata with limit and offset",
     "{% for m in messages offset: 1 limit: 2 %}{{ forloop.index0 }}{{ forloop.length }}{{ forloop.rindex }}"
     "{{ forloop.first }}{{ forloop.last }} {% endfor %}", CHAT),
    ("offset past the end", "{% for m in messages offset: 9 %}x{% else %}none{% endfor %}", CHAT),
    ("default on missing fields", "{{ preamble | default: 'none' }} {{ grounding | default: 'disabled' | upcase }}", {}),
    ("json-ish text kept as is", "{{ s }}", {"s": "{\"a\": [1, 2], \"b\": \"<|x|>\"}"}),
    # Filters with edge arguments.
    ("slice arrays", "{{ a | slice: -2 | join: ',' }}|{{ a | slice: 1, 9 | join: ',' }}|{{ a | slice: 5 | size }}", {"a": [1, 2, 3]}),
    ("join defaults", "{{ a | join }}|{{ a | join: '' }}", {"a": ["x", "y"]}),
    ("sort numbers", "{{ a | sort | join: ',' }}", {"a": [10, 2, 33, 1.5]}),
    ("size of each kind", "{{ h | size }} {{ s | size }} {{ n | size }} {{ x | size }}", {"h": {"a": 1, "b": 2}, "s": "ab", "n": 5}),
    ("numeric strings", "{{ '3' | plus: '4' }} {{ '2.5' | times: 2 }} {{ 'x' | plus: 1 }}", {}),
    ("escape", "{{ s | escape }}", {"s": "\"q\" & <b>"}),
    ("remove and prepend", "{{ 'a-b-a' | remove: 'a' }}|{{ 'b' | prepend: 'a' | append: 'c' }}", {}),
    ("replace with undefined", "{{ 'abc' | replace: 'b' }}|{{ 'abc' | replace: 'b', nothing }}", {}),
    ("upcase non-ascii", "{{ 'straße ÀÉÎ ñ' | upcase }}|{{ 'ÀÉÎ Ñ' | downcase }}|{{ 'élan' | capitalize }}", {}),
    # Where python-liquid departs from the reference.
    ("large floats use exponent form with .0", "{{ f }}", {"f": 1e20}),
    ("small floats use exponent form with .0", "{{ f }}", {"f": 1e-7}),
    ("arrays print flattened", "{{ a }}", {"a": [1, "b", None, [2, 3], True]}),
    ("hashes print in inspect form", "{{ h }}", {"h": {"a": 1}}),
    ("round halves away from zero", "{{ 2.5 | round }} {{ -2.5 | round }} {{ 1.005 | round: 2 }}", {}),
    ("truncate shorter than the ellipsis", "{{ 'abcdef' | truncate: 2, 'xyz' }}", {}),
    ("split drops trailing empty pieces", "{{ 'a,,b,' | split: ',' | size }}", {}),
    ("apostrophes escape as decimal references", "{{ \"it's\" | escape }}", {}),
    ("decimal arithmetic", "{{ 0.3 | divided_by: 0.1 }} {{ 0.3 | modulo: 0.1 }} {{ 1.0 | divided_by: 0 }}", {}),
    ("strings are not lists", "[{{ 'abc' | first }}]{% for c in 'abc' %}<{{ c }}>{% endfor %}[{{ (3..1) | first }}]", {}),
    ("loop objects print", "{% for i in (1..2) %}{{ forloop }}{% endfor %}", {}),
    ("integers beyond 64 bits print", "{{ 99999999999999999999 }} {{ n }}", {"n": 18446744073709551615}),
    ("incomparable values", "{% if a > 1 %}1{% endif %}{% if h < 'x' %}2{% endif %}-", {"a": [1], "h": {}}),
    ("url_encode keeps the tilde", "{{ '~*' | url_encode }}", {}),
    ("reversed only right after the collection", "{% for i in (1..4) limit: 2 reversed %}{{ i }}{% endfor %}", {}),
]

DEPARTURES = [
    # (id, template, data, expected, why the reference differs)
    ("reject", "{{ a | reject: 'ok' | map: 'n' | join: ',' }}", {'a': [{'n': 1, 'ok': True}, {'n': 2, 'ok': False}]},
     "2", "filters the reference version lacks leave their input as it is there"),
    ("sum", "{{ a | sum }} {{ b | sum }} {{ c | sum: 'x' }}", {'a': [1, 2, 3], 'b': [1.5, 2], 'c': [{'x': 1}, {'x': 2}]},
     "6 3.5 3", "filters the reference version lacks leave their input as it is there"),
    ("find has", "{{ a | find: 'n', 2 | map: 'n' }}|{{ a | find_index: 'n', 2 }}|{{ a | has: 'n', 5 }}",
     {'a': [{'n': 1}, {'n': 2}]}, "2|1|false", "filters the reference version lacks leave their input as it is there"),
    ("null from the data is blank", "{% if n == blank %}y{% endif %}", {"n": None}, "y",
     "without ActiveSupport the reference has no blank? method; the Golden Liquid suite decides"),
]

ERRORS = [
    ("unknown tag", "{% nope %}", "unknown tag 'nope'"),
    ("unclosed block", "a\n{% if x %}", "2:1"),
    ("string compared with a number", "{% if 'a' > 1 %}{% endif %}", "cannot compare"),
    ("include without a file system", "{% include 'x' %}", "no file system"),
    ("bad filter argument", "{{ 1 | divided_by: 0 }}", "divided by 0"),
]


def render_ours(quenlo, tmp_path, template: str, data: dict):
    src = tmp_path / "t.liquid"
    src.write_bytes(template.encode())
    variables = tmp_path / "vars.json"
    variables.write_text(json.dumps(data))
    return quenlo("liquid", str(src), "--vars", str(variables))


@pytest.mark.parametrize("name,template,data", AGREE, ids=[c[0] for c in AGREE])
def test_matches_the_reference(quenlo, ruby_liquid, tmp_path, name, template, data):
    expected = ruby_liquid.render(template, data)
    assert "error" not in expected, expected
    proc = render_ours(quenlo, tmp_path, template, data)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode() == expected["out"]


@pytest.mark.parametrize("name,template,data,expected,why", DEPARTURES, ids=[c[0] for c in DEPARTURES])
def test_departures_from_the_reference(quenlo, ruby_liquid, tmp_path, name, template, data, expected, why):
    assert ruby_liquid.render(template, data) != {"out": expected}, "the reference now agrees: move the case"
    proc = render_ours(quenlo, tmp_path, template, data)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode() == expected


@pytest.mark.parametrize("name,template,message", ERRORS, ids=[c[0] for c in ERRORS])
def test_errors_fail_in_both(quenlo, ruby_liquid, tmp_path, name, template, message):
    assert "error" in ruby_liquid.render(template, {})
    proc = render_ours(quenlo, tmp_path, template, {})
    assert proc.returncode == 1
    assert proc.stdout == b"", "nothing is printed on error"
    err = proc.stderr.decode()
    assert message in err
    assert "t.liquid" in err


def test_chat_template_over_ten_turns(quenlo, ruby_liquid):
    """The chat-shaped benchmark template, rendered by both engines over a 10-turn conversation."""
    data_dir = Path(__file__).resolve().parents[2] / "bench" / "data"
    template = (data_dir / "liquid_chat.liquid").read_text()
    data = json.loads((data_dir / "liquid_chat.json").read_text())
    expected = ruby_liquid.render(template, data)["out"]
    proc = quenlo("liquid", str(data_dir / "liquid_chat.liquid"), "--vars", str(data_dir / "liquid_chat.json"))
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode() == expected
    assert expected.count("<|START_OF_TURN_TOKEN|>") == 18  # platform, developer, 14 turns, documents, prompt


def test_output_is_exact_and_stdin_works(quenlo):
    proc = quenlo("liquid", "-", input=b"line\n{{ 'x' }}\n\n")
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == b"line\nx\n\n"


@pytest.mark.parametrize(
    "vars_text,message",
    [("{not json", "not valid JSON"), ("[1, 2]", "must be a JSON object"), (None, "cannot read")],
    ids=["invalid json", "not an object", "missing file"],
)
def test_bad_variables_file(quenlo, tmp_path, vars_text, message):
    src = tmp_path / "t.liquid"
    src.write_text("{{ a }}")
    variables = tmp_path / "vars.json"
    if vars_text is not None:
        variables.write_text(vars_text)
    proc = quenlo("liquid", str(src), "--vars", str(variables))
    assert proc.returncode == 1
    assert message in proc.stderr.decode()
    assert proc.stdout == b""


def test_missing_template_file(quenlo, tmp_path):
    proc = quenlo("liquid", str(tmp_path / "nope.liquid"))
    assert proc.returncode == 1
    assert "cannot read" in proc.stderr.decode()
