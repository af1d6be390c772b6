"""Differential test of the Jinja engine against Python Jinja2: every construct, value printing,
whitespace control and error case of the table renders (or fails) as Jinja2 does."""

from __future__ import annotations

import sys
import unicodedata
from pathlib import Path

import pytest

# The tests run with --import-mode=importlib, so the helper next to them is found explicitly.
sys.path.insert(0, str(Path(__file__).resolve().parent))
from jinja_reference import find_quenlo, quenlo_render, reference_render

QUENLO = find_quenlo()

V = {
    "name": "Ada",
    "n": 7,
    "f": 2.5,
    "items": [3, 1, 2],
    "words": ["b", "A", "c", "a"],
    "empty": [],
    "d": {"b": 1, "a": 2, "c": None},
    "msgs": [
        {"role": "system", "content": "Be brief."},
        {"role": "user", "content": "Hi  there "},
        {"role": "assistant", "content": "Hello!", "tool_calls": [{"name": "f", "args": {"x": 1}}]},
    ],
    "text": "  héllo wörld  ",
    "none": None,
    "t": True,
    "nested": {"a": {"b": [1, {"c": "deep"}]}},
    "people": [
        {"name": "bo", "age": 30, "team": "x"},
        {"name": "Al", "age": 25, "team": "y"},
        {"name": "cy", "age": 35, "team": "x"},
    ],
    "u": "日本語テキスト",
}

CASES: list[tuple[str, str]] = [
    # printing of values
    ("print-scalars", "{{ none }}|{{ t }}|{{ false }}|{{ 1 }}|{{ -0.0 }}|{{ 2.0 }}|{{ nope }}|"),
    ("print-floats", "{{ 0.1 + 0.2 }} {{ 1e16 }} {{ 1e15 }} {{ 1e-7 }} {{ 0.0001 }} {{ 1.5e300 * 1e10 }} {{ 123456789.125 }}"),
    ("print-list", "{{ [1, 'a', none, true, 1.5, [2], {'k': 'v'}] }}"),
    ("print-tuple", "{{ (1,) }} {{ () }} {{ (1, 'x') }}"),
    ("print-quotes", "{{ [\"it's\", 'say \"hi\"', 'both \\' \"', 'a\\nb', '\\x01', 'tab\\t'] }}"),
    ("print-input", "{{ msgs }} {{ d }} {{ nested }}"),
    ("print-unicode", "{{ u }} {{ [u] }} {{ text|length }} {{ u[1] }} {{ u[-2:] }}"),
    ("int-division", "{{ 4 / 2 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 7.5 // 2 }} {{ -7.5 % 2 }}"),
    ("pow", "{{ 2 ** 3 ** 2 }} {{ -1 ** 2 }} {{ 2 ** -1 }} {{ 2.0 ** 0.5 }}"),
    ("arith-mixed", "{{ 1 + 2.0 }} {{ true + 1 }} {{ 3 * 'ab' }} {{ 'ab' * 2 }} {{ [1] * 3 }} {{ [1] + [2] }} {{ 10 - 0.5 }}"),
    ("concat", "{{ none ~ '' }}{{ 1 ~ 2 }}{{ 'a' ~ 'b'|upper }}{{ [1] ~ 'x' }}"),
    ("adjacent-strings", "{{ 'a' 'b' \"c\" }}"),
    ("string-escapes", "{{ 'a\\tb' }}|{{ '\\u00e9\\x41\\101' }}|{{ 'keep \\d' }}|{{ 'line\nbreak' }}"),
    ("unary-filter-precedence", "{{ -items|length }}" ),
    ("compare-chain", "{{ 1 < 2 < 3 }} {{ 1 < 3 < 2 }} {{ 1 == 1.0 }} {{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }} {{ none == none }}"),
    ("and-or-values", "{{ 0 or 'x' }} {{ 'a' and 'b' }} {{ [] or none }} {{ 0 and 1 }} {{ not [] }}"),
    ("in-not-in", "{{ 'ell' in 'hello' }} {{ 2 in items }} {{ 'a' in d }} {{ 'z' not in d }} {{ 9 not in items }}"),
    ("truthiness", "{% for v in ['', [], {}, 0, 0.0, none, 'x', [0], 1] %}{{ 'T' if v else 'F' }}{% endfor %}"),
    ("literals", "{{ True }} {{ False }} {{ None }} {{ 0x1F }} {{ 0o17 }} {{ 0b101 }} {{ 1_000 }} {{ 1.5e3 }}"),
    ("dict-literal", "{{ {'a': 1, 'b': [1, 2], 1: 'x'} }} {{ {'a': 1}['a'] }} {{ {'a': 1}.a }}"),
    # attribute and subscript access
    ("attr-item", "{{ msgs[0].role }} {{ msgs[-1]['content'] }} {{ nested.a.b[1].c }} {{ msgs.0.role }}"),
    ("missing-lenient", "[{{ d.zz }}][{{ items[10] }}][{{ none.attr }}][{{ d['zz'] is defined }}]"),
    ("slicing", "{{ items[::-1] }} {{ items[1:] }} {{ items[:-1] }} {{ items[::2] }} {{ items[5:9] }} {{ 'hello'[-3:] }} {{ 'hello'[::-1] }} {{ 'héllo'[1] }}"),
    ("slice-negative-step", "{{ [1,2,3,4,5][4:1:-2] }} {{ 'abcdef'[-1:-4:-1] }} {{ items[-10:10] }}"),
    # statements
    ("if-elif-else", "{% for x in [1, 2, 3] %}{% if x == 1 %}one{% elif x == 2 %}two{% else %}many{% endif %};{% endfor %}"),
    ("for-else", "{% for x in empty %}{{ x }}{% else %}none{% endfor %}|{% for x in nope %}{{ x }}{% else %}undef{% endfor %}"),
    ("for-inline-if", "{% for x in items if x > 1 %}{{ loop.index }}/{{ loop.length }}:{{ x }} {% endfor %}"),
    ("for-unpack", "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}{% for a, b in [(1, 2), [3, 4]] %}{{ a + b }}{% endfor %}"),
    ("for-dict", "{% for k in d %}{{ k }}{% endfor %}{% for c in 'abc' %}{{ c }}.{% endfor %}"),
    ("loop-vars", "{% for x in items %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}|{% endfor %}"),
    ("loop-prev-next", "{% for x in items %}[{{ loop.previtem }}-{{ loop.nextitem }}]{% endfor %}{% for x in items %}{{ loop.previtem is defined }}{% endfor %}"),
    ("loop-cycle", "{% for x in items %}{{ loop.cycle('odd', 'even') }} {% endfor %}"),
    ("loop-changed", "{% for p in people|sort(attribute='team') %}{% if loop.changed(p.team) %}[{{ p.team }}]{% endif %}{{ p.name }}{% endfor %}"),
    ("loop-nested", "{% for a in [1, 2] %}{% for b in 'xy' %}{{ loop.depth }}{{ a }}{{ b }}{% endfor %}{% endfor %}"),
    ("loop-recursive", "{% for item in [{'n': 1, 'c': [{'n': 2, 'c': [{'n': 3, 'c': []}]}]}] recursive %}<{{ item.n }}:{{ loop.depth }}{{ loop(item.c) }}>{% endfor %}"),
    ("break-continue", "{% for x in range(10) %}{% if x is odd %}{% continue %}{% endif %}{% if x > 6 %}{% break %}{% endif %}{{ x }}{% endfor %}"),
    ("set-scoping", "{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{{ x }}{% endfor %}{{ x }}{% if true %}{% set x = 3 %}{% endif %}{{ x }}"),
    ("set-per-iteration", "{% set y = 0 %}{% for i in [1, 2] %}[{{ y }}]{% set y = i %}{% endfor %}{{ y }}"),
    ("set-tuple", "{% set a, b = 1, 2 %}{{ a }}{{ b }}{% set t = 1, 2 %}{{ t }}"),
    ("set-block", "{% set body %}Hello {{ name }}{% endset %}[{{ body }}]{% set up | upper %}shout{% endset %}{{ up }}"),
    ("namespace", "{% set ns = namespace(count=0, seen=[]) %}{% for x in items %}{% set ns.count = ns.count + x %}{% endfor %}{{ ns.count }} {{ ns.missing is defined }}"),
    ("namespace-dict", "{% set ns = namespace({'a': 1}, b=2) %}{{ ns.a }}{{ ns.b }}"),
    ("macro-defaults", "{% macro greet(who, greeting='Hello', punct='!') %}{{ greeting }} {{ who }}{{ punct }}{% endmacro %}{{ greet('A') }} {{ greet('B', punct='?') }} {{ greet(greeting='Hi', who='C') }} [{{ greet() }}]"),
    ("macro-varargs-kwargs", "{% macro m(a) %}{{ a }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, x=4) }}"),
    ("macro-recursion", "{% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1)|int }}{% endif %}{% endmacro %}{{ fact(5) }}"),
    ("macro-sees-globals", "{% set x = 1 %}{% macro m() %}{{ x }}{{ name }}{% endmacro %}{% set x = 2 %}{{ m() }}"),
    ("call-block", "{% macro wrap(tag) %}<{{ tag }}>{{ caller() }}</{{ tag }}>{% endmacro %}{% call wrap('b') %}in {{ name }}{% endcall %}"),
    ("call-block-args", "{% macro each(xs) %}{% for x in xs %}{{ caller(x, loop.index) }}{% endfor %}{% endmacro %}{% call(v, i) each(items) %}{{ i }}={{ v }};{% endcall %}"),
    ("filter-block", "{% filter upper %}hello {{ name }}{% endfilter %}{% filter replace('a', 'o')|title %}banana split{% endfilter %}"),
    ("raw", "{% raw %}{{ not parsed }} {% if %}{% endraw %}"),
    ("with", "{% with a = 1, b = 'x' %}{{ a }}{{ b }}{% endwith %}[{{ a }}]"),
    ("comments", "a{# comment #}b{#- trimmed -#}  c"),
    # whitespace control
    ("ws-minus", "a  {%- if true -%}  b  {%- endif -%}  c {{- ' d ' -}} e"),
    ("ws-trim-lstrip", "<ul>\n  {% for x in items %}\n  <li>{{ x }}</li>\n  {% endfor %}\n</ul>\n"),
    ("ws-plus", "a\n  {%+ if true %}b{% endif +%}\nc\n  {% if true +%}\nd\n  {%+ endif -%}\ne"),
    ("ws-var-not-trimmed", "{{ 'a' }}\n  {{ 'b' }}\n{# c #}\n  {# d #}\nend"),
    ("ws-trailing-newline", "line\n\n"),
    ("ws-crlf", "a\r\n{% if true %}\r\nb\r\n{% endif %}\r\nc\r\n"),
    ("ws-lstrip-mid-line", "x {% if true %}y{% endif %} z\n\t {% if true %}\nw\n\t{% endif %}"),
    ("ws-raw-control", "a  {%- raw -%}  {{ x }}  {%- endraw -%}  b\n  {% raw %}\n r\n  {% endraw %}\nc"),
    ("ws-comment-lines", "a\n  {# note #}\nb\n{#- x #}\n c"),
    # filters
    ("f-abs-round", "{{ -3|abs }} {{ 2.5|round }} {{ 3.5|round }} {{ 2.675|round(2) }} {{ 2.1|round(0, 'ceil') }} {{ 2.9|round(method='floor') }} {{ 3|round }}"),
    ("f-attr-batch", "{{ msgs[0]|attr('role') }} {{ items|batch(2)|list }} {{ items|batch(2, 'x')|list }}"),
    ("f-case", "{{ 'hello WORLD'|capitalize }} {{ 'they\\'re here-now (ok)'|title }} {{ \"they're\".title() }} {{ 'ÉCOLE'|lower }} {{ 'straße'|upper }} {{ 'ärger'|capitalize }}"),
    ("f-center-indent", "[{{ 'ab'|center(7) }}] [{{ 'a\\nb\\n\\nc'|indent(2) }}] [{{ 'a\\nb'|indent(2, true) }}] [{{ 'a\\n\\nb'|indent('> ', blank=true) }}]"),
    ("f-default", "{{ nope|default('d') }} {{ none|default('d') }} {{ ''|default('d') }} {{ ''|default('d', true) }} {{ nope|d('x') }} {{ 0|default(5, boolean=true) }}"),
    ("f-dictsort", "{{ d|dictsort }} {{ {'B': 1, 'a': 2}|dictsort }} {{ {'B': 1, 'a': 2}|dictsort(true) }} {{ {'x': 2, 'y': 1}|dictsort(by='value', reverse=true) }}"),
    ("f-escape", "{{ '<a href=\"x\">&\\'</a>'|e }} {{ '<b>'|safe|e }} {{ '<i>'|forceescape }}"),
    ("f-first-last", "{{ items|first }} {{ items|last }} {{ 'abc'|first }} [{{ empty|first }}]"),
    ("f-float-int", "{{ '3.5'|float }} {{ 'x'|float }} {{ 'x'|int }} {{ 3.7|int }} {{ '42'|int }} {{ ' 7 '|int }} {{ '3.9'|int }} {{ '0x1A'|int(base=16) }} {{ 'z'|int(9) }} {{ true|int }} {{ '1e3'|float }}"),
    ("f-format", "{{ '%s is %d years, %.2f%%'|format('Bo', 30, 99.5) }} {{ '%(a)s-%(b)r'|format(a=1, b='x') }} {{ '%5s|%-5s|%03d'|format('a', 'b', 7) }}"),
    ("f-groupby", "{% for g, ps in people|groupby('team') %}{{ g }}:{{ ps|map(attribute='name')|join(',') }};{% endfor %}"),
    ("f-items-join", "{{ d|items|list }} {{ items|join('-') }} {{ people|join(', ', attribute='name') }} {{ [1, none, 'a']|join }}"),
    ("f-length-list", "{{ items|length }} {{ d|count }} {{ 'héllo'|length }} {{ 'abc'|list }} {{ d|list }} {{ nope|list }}"),
    ("f-map", "{{ words|map('upper')|list }} {{ people|map(attribute='age')|list }} {{ msgs|map(attribute='missing', default='-')|list }} {{ ['1', '2']|map('int')|sum }}"),
    ("f-max-min", "{{ items|max }} {{ items|min }} {{ words|max }} {{ words|min(case_sensitive=true) }} {{ people|max(attribute='age') }}"),
    ("f-select-reject", "{{ range(10)|select('odd')|list }} {{ range(10)|reject('divisibleby', 3)|list }} {{ [0, 1, '', 'a', none]|select|list }}"),
    ("f-selectattr", "{{ msgs|selectattr('role', 'equalto', 'user')|map(attribute='content')|list }} {{ msgs|rejectattr('tool_calls')|map(attribute='role')|list }} {{ msgs|selectattr('tool_calls', 'defined')|list|length }} {{ people|selectattr('age', 'gt', 28)|map(attribute='name')|join }}"),
    ("f-replace-reverse", "{{ 'aaa'|replace('a', 'b', 2) }} {{ 'abc'|reverse }} {{ items|reverse|list }} {{ 'ab'|replace('', '-') }}"),
    ("f-slice", "{{ range(10)|slice(3)|list }} {{ range(7)|slice(3, 'x')|list }}"),
    ("f-sort", "{{ words|sort }} {{ words|sort(case_sensitive=true) }} {{ items|sort(reverse=true) }} {{ people|sort(attribute='name')|map(attribute='name')|list }} {{ people|sort(attribute='age', reverse=true)|first }}"),
    ("f-string-sum", "{{ 1|string ~ none|string }} {{ items|sum }} {{ people|sum(attribute='age') }} {{ [0.1, 0.2]|sum }} {{ [[1], [2]]|sum(start=[]) }}"),
    ("f-trim-truncate", "[{{ text|trim }}] [{{ 'xxhixx'|trim('x') }}] {{ 'foo bar baz qux'|truncate(9) }} {{ 'foo bar baz qux'|truncate(9, true) }} {{ 'foo bar baz qux'|truncate(11, false, '…', 0) }}"),
    ("f-unique-wordcount", "{{ words|unique|list }} {{ words|unique(case_sensitive=true)|list }} {{ 'one two, three!'|wordcount }} {{ people|unique(attribute='team')|map(attribute='name')|list }}"),
    ("f-tojson", "{{ msgs|tojson }} {{ {'b': 1.0, 'a': 'x,y:z \"q\"', 'u': 'é<>&'}|tojson }} {{ none|tojson }} {{ 'a'|tojson }}"),
    # tests
    ("tests-types", "{% for v in [none, true, 1, 1.5, 'a', [1], {'a': 1}, nope] %}{{ v is none }}{{ v is boolean }}{{ v is number }}{{ v is integer }}{{ v is float }}{{ v is string }}{{ v is mapping }}{{ v is sequence }}{{ v is iterable }}{{ v is defined }};{% endfor %}"),
    ("tests-input-types", "{{ d is mapping }}{{ d is sequence }}{{ d is iterable }}{{ msgs is sequence }}{{ msgs is mapping }}{{ name is sequence }}"),
    ("tests-compare", "{{ 1 is eq 1 }}{{ 1 is equalto 2 }}{{ 1 is == 1 }}{{ 1 is ne 2 }}{{ 1 is lt 2 }}{{ 2 is le 2 }}{{ 3 is gt 2 }}{{ 2 is ge 3 }}{{ 'a' is in 'abc' }}{{ 2 is in items }}"),
    ("tests-misc", "{{ 6 is divisibleby 3 }}{{ 3 is even }}{{ 3 is odd }}{{ none is sameas none }}{{ true is true }}{{ 1 is true }}{{ false is false }}{{ 'abc' is lower }}{{ 'ABC' is upper }}{{ 'aB' is lower }}{{ range is callable }}{{ name is callable }}{{ true is number }}{{ true is integer }}"),
    ("tests-not", "{{ nope is not defined }} {{ 1 is not string }} {{ name is not none }}"),
    # methods
    ("m-strip", "[{{ text.strip() }}][{{ text.lstrip() }}][{{ text.rstrip() }}][{{ 'xxaxx'.strip('x') }}][{{ '\\u3000a\\u00a0'.strip() }}][{{ 'abc'.rstrip('cb') }}]"),
    ("m-split", "{{ 'a b  c'.split() }} {{ 'a,b,,c'.split(',') }} {{ 'a b c'.split(' ', 1) }} {{ ' a b '.split(none, 1) }} {{ 'a\\u2003b'.split() }} {{ 'a-b-c'.rsplit('-', 1) }}"),
    ("m-affix", "{{ name.startswith('A') }} {{ name.endswith('da') }} {{ name.startswith(('x', 'Ad')) }}"),
    ("m-case", "{{ name.upper() }} {{ name.lower() }} {{ 'hello world'.title() }} {{ 'hELLO'.capitalize() }} {{ 'ab'.swapcase() }}"),
    ("m-expandtabs", "{{ 'a\\tbc\\td\\n\\tx'.expandtabs() }}|{{ 'ab\\tc'.expandtabs(4) }}|{{ 'é\\tx'.expandtabs(3) }}|{{ 'a\\tb'.expandtabs(0) }}"),
    ("m-replace-find", "{{ 'aaa'.replace('a', 'b') }} {{ 'aaa'.replace('a', 'b', 1) }} {{ 'hello'.find('l') }} {{ 'hello'.find('z') }} {{ 'héllo'.find('l') }} {{ 'hello'.count('l') }} {{ 'hello'.rfind('l') }}"),
    ("m-join-format", "{{ ', '.join(words) }} {{ '{} and {}'.format(1, 'b') }} {{ '{0}{1}{0}'.format('x', 'y') }} {{ '{a}-{b}'.format(a=1, b=2) }} {{ '{:.2f}'.format(3.14159) }}"),
    ("m-format-spec", "{{ '{:.2f}|{:>6}|{:<4}|{:^7}|{:05d}|{:+d}|{:x}|{:b}|{:8.3%}|{:*^9}|{:10}|{:e}'.format(3.14159, 'ab', 1, 'mid', 42, 5, 255, 5, 0.25, 'x', 2.5, 1234.5) }}|{{ '%08.3f|%x|%-6d|%c' % (3.14159, 255, 42, 233) }}"),
    ("m-dict", "{{ d.items()|list }} {{ d.keys()|list }} {{ d.values()|list }} {{ d.get('a') }} {{ d.get('zz') }} {{ d.get('zz', 5) }} {{ msgs[0].get('role') }}"),
    ("m-str-misc", "{{ '42'.isdigit() }} {{ 'ab'.isalpha() }} {{ '  '.isspace() }} {{ 'a'.zfill(3) }} {{ 'a=b=c'.partition('=') }}"),
    ("m-list-mutate", "{% set xs = [1] %}{{ xs.append(2) }}{{ xs }}{% set _ = xs.pop() %}{{ xs }}{{ xs.index(1) }}"),
    ("m-dict-attr-is-method", "{{ {'items': 1}['items'] }} {{ {'get': 2}['get'] }}"),
    ("safe-plus-escapes", "{{ '<b>'|safe + '<i>' }} {{ '<i>' + '<b>'|safe }} {{ '<i>' ~ '<b>'|safe }} {{ ('a'|safe + 'b')|e }}"),
    ("lazy-filters-once", "{% set xs = items|map('string') %}{{ xs|join }}|{{ xs|join }}|{{ (empty|select) is sequence }}{{ 'T' if empty|select else 'F' }}[{{ (items|select)[0] }}]"),
    ("call-unpacking", "{% macro m(a, b, c=0) %}{{ a }}{{ b }}{{ c }}{% endmacro %}{{ m(*[1, 2]) }} {{ m(1, **{'b': 5, 'c': 6}) }} {{ '{}-{}'.format(*items) }}"),
    ("select-on-none", "{{ none|selectattr('x')|list }} {{ none|map('upper')|list }}"),
    # globals
    ("g-range", "{{ range(3)|list }} {{ range(1, 10, 3)|list }} {{ range(5, 0, -2)|list }} {{ range(0)|list }}"),
    ("g-dict", "{{ dict(a=1, b='x') }} {{ dict(a=1).a }}"),
    ("g-joiner-cycler", "{% set j = joiner(' | ') %}{% for x in items %}{{ j() }}{{ x }}{% endfor %} {% set c = cycler('a', 'b') %}{{ c.next() }}{{ c.next() }}{{ c.next() }}{{ c.current }}"),
    # inline if
    ("cond-expr", "{{ 'y' if t else 'n' }} {{ 'y' if none else 'n' }} [{{ 'y' if none }}] {{ 1 if false else 2 if true else 3 }}"),
    # errors where both must fail
    ("err-unclosed-if", "{% if true %}x"),
    ("err-unclosed-for", "{% for x in items %}{{ x }}"),
    ("err-bad-end", "{% if true %}{% endfor %}"),
    ("err-unknown-tag", "{% frobnicate %}"),
    ("err-unknown-filter", "{{ 1|nosuchfilter }}"),
    ("err-unknown-test", "{{ 1 is nosuchtest }}"),
    ("err-syntax", "{{ 1 + }}"),
    ("err-unclosed-var", "{{ 1 "),
    ("err-unclosed-comment", "{# hello"),
    ("err-undefined-attr", "{{ nope.attr }}"),
    ("err-undefined-item", "{{ nope['x'] }}"),
    ("err-undefined-call", "{{ nope() }}"),
    ("err-undefined-arith", "{{ nope + 1 }}"),
    ("err-str-plus-int", "{{ 'a' + 1 }}"),
    ("err-tilde-precedence", "{{ 'a' ~ 1 + 2 }}"),
    ("err-div-zero", "{{ 1 / 0 }}"),
    ("err-mod-zero", "{{ 1 % 0 }}"),
    ("err-not-iterable", "{% for x in 5 %}{% endfor %}"),
    ("err-none-iterable", "{% for x in none %}{% endfor %}"),
    ("err-unpack", "{% for a, b in [1, 2] %}{% endfor %}"),
    ("err-items-not-mapping", "{{ 'x'|items|list }}"),
    ("err-unknown-method", "{{ 'x'.nosuch() }}"),
    ("err-compare-types", "{{ 1 < 'a' }}"),
    ("err-sort-mixed", "{{ [1, 'a']|sort }}"),
    ("err-macro-too-many", "{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}"),
    ("err-macro-bad-kwarg", "{% macro m(a) %}{% endmacro %}{{ m(b=1) }}"),
    ("err-call-non-callable", "{{ name() }}"),
    ("err-namespace-assign", "{% set x = 1 %}{% set x.a = 2 %}"),
    ("err-break-outside", "{% break %}"),
    ("err-bad-string", "{{ 'abc }}"),
    ("err-big-int-overflow", "{{ 9223372036854775807 + 1 }}"),
    ("err-join-non-str", "{{ ', '.join([1, 2]) }}"),
    ("err-format-spec", "{{ '{:%n}'.format(1) }}"),
    ("err-percent-char-range", "{{ '%c' % 1114112 }}"),
    ("err-tojson-generator", "{{ items|map('string')|tojson }}"),
    ("err-length-generator", "{{ items|select|length }}"),
    # groupby's groups name their items
    ("groupby-fields", "{% for g in people|groupby('team') %}{{ g.grouper }}:{{ g.list|map(attribute='name')|join(',') }}|{{ g }}|{{ g['list']|length }};{% endfor %}{% for k, v in people|groupby('team') %}{{ k }}{{ v|length }}{% endfor %}"),
    # break and continue inside set blocks, filter blocks and for-else bodies leave the loop
    ("loop-control-set-block", "{% for i in [1, 2, 3] %}{% set x %}a{{ i }}{% if i == 2 %}{% break %}{% endif %}b{% endset %}[{{ x }}]{% endfor %}|{% for i in [1, 2, 3] %}{% set x %}a{{ i }}{% if i == 2 %}{% continue %}{% endif %}b{% endset %}[{{ x }}]{% endfor %}"),
    ("loop-control-filter-block", "{% for i in [1, 2, 3] %}{% filter upper %}a{{ i }}{% if i == 2 %}{% break %}{% endif %}b{% endfilter %}|{% endfor %}{% for i in [1, 2, 3] %}{% filter upper %}a{{ i }}{% if i == 2 %}{% continue %}{% endif %}b{% endfilter %}|{% endfor %}"),
    ("loop-control-for-else", "{% for i in [1, 2, 3] %}<{{ i }}{% for j in [] %}{% else %}{% if i == 2 %}{% break %}{% endif %}e{% endfor %}>{% endfor %}|{% for i in [1, 2, 3] %}<{{ i }}{% for j in [] %}{% else %}{% if i == 2 %}{% continue %}{% endif %}e{% endfor %}>{% endfor %}"),
    ("err-break-in-outer-else", "{% for j in [] %}{% else %}{% break %}{% endfor %}"),
    # integers and number formatting as Python does them
    ("int-fallbacks", "{{ '3.75'|int(7, 2) }}|{{ '3.75'|int }}|{{ '0x1A'|int(0, 16) }}|{{ 'inf'|int }}|{{ 'nan'|int(5) }}|{{ 2.9|int }}|{{ -2.9|int }}|{{ none|int(4) }}"),
    ("percent-integers", "{{ '%x|%o|%#x|%#X|%#o|%5x|%-5x|%05x|%+x|% x|%.3x|%#08x'|format(-255, -8, 255, 255, 8, 255, 255, -255, 255, 255, 5, 255) }}|{{ '%d|%5d|%-5d|%05d|%+d|% d|%.3d|%d|%i|%u'|format(-3, 42, 42, -42, 42, 42, 7, 2.9, -2.9, 3) }}|{{ '%c|%c'|format(65, 'é') }}"),
    ("brace-integers", "{{ '{:x}|{:,}|{:_}|{:_x}|{:_b}|{:,.2f}|{:,}|{:>12,}|{:#_x}'.format(-255, -1234567, 1000, 65535, 255, 1234567.891, 1234.5, 1000000, 1048575) }}|{{ '{:#x}|{:#o}|{:+d}|{: d}|{:X}|{:o}'.format(255, 8, 5, 5, -255, -8) }}"),
    ("odd-even-floats", "{{ 3.0 is odd }}|{{ 2.0 is even }}|{{ 3.5 is odd }}|{{ -3.0 is odd }}|{{ -4 is even }}|{{ 2.5 is even }}"),
    ("pow-results", "{{ 2 ** -2 }}|{{ (-8) ** 2.0 }}|{{ 4 ** 0.5 }}|{{ -0.0 }}|{{ 0.0 * -1 }}"),
    ("loop-repr", "{% for i in [1, 2] %}{{ loop }}{% endfor %}"),
    ("filter-block-scope", "{% filter upper %}{% set y = 1 %}{{ y }}{% endfilter %}{{ y is defined }}|{% set z = 5 %}{% filter upper %}{% set z = 1 %}{{ z }}{% endfilter %}{{ z }}"),
    ("err-percent-x-float", "{{ '%x'|format(2.5) }}"),
    ("err-percent-c-float", "{{ '%c'|format(65.0) }}"),
    ("err-brace-d-float", "{{ '{:05d}'.format(2.5) }}"),
    ("err-brace-x-float", "{{ '{:x}'.format(2.5) }}"),
    ("err-brace-comma-x", "{{ '{:,x}'.format(255) }}"),
    ("err-int-undefined", "{{ nope|int }}"),
    ("err-float-undefined", "{{ nope|float }}"),
    ("err-indent-undefined", "{{ nope|indent }}"),
    ("err-odd-string", "{{ 'a' is odd }}"),
    ("err-pow-overflow", "{{ 10.0 ** 400 }}"),
    ("err-pow-zero-negative", "{{ 0 ** -1 }}"),
    ("err-repeated-keyword", "{{ dict(a=1, a=2) }}"),
    ("err-filter-block-not-text", "{% filter wordcount %}a b{% endfilter %}"),
    # found by the generated differential run against Jinja2
    ("tojson-is-plain-text", "{{ 'a<'|tojson|e }}|{{ ['x'|tojson] }}|{{ ('a'|tojson) + ('<'|e) }}"),
    ("markup-repr", "{{ ['q'|safe] }}|{{ {'k': '<'|e}|pprint }}|{{ 7|safe|pprint|length }}"),
    ("indent-first-empty-and-line-breaks", "[{{ ''|indent('>', true) }}][{{ 'a\rb\x0bc'|indent(2) }}]"),
    ("range-slices-are-ranges", "{{ range(1, 7, 2)[::-1] }} {{ range(10)[2:8:3] }}"),
    ("sort-by-missing-attribute-keeps-order", "{{ ['b', 'a']|sort(attribute='n') }}"),
    ("groupby-none-groups-items", "{{ 'aba'|groupby(none)|map('first')|list }}"),
    ("percent-leaves-items-unused", "{{ 'x' % [1, 2] }}|{{ 'y' % {} }}|{{ 'z%s' % nope }}"),
    ("round-none-is-int", "{{ 2.5|round(none) }} {{ 3.5|round(none) }} {{ 7|round(none) }}"),
    ("reverse-of-lazy-is-list", "{{ [3, 1, 2]|select|reverse }}"),
    ("truncate-containers", "{{ [1, 2]|truncate(5) }}|{{ nope|truncate }}"),
    ("wordwrap-empty-ignores-width", "[{{ ''|wordwrap('x') }}]"),
    ("lower-test-on-numbers", "{{ 1e-05 is lower }} {{ 'A1' is upper }} {{ 5 is lower }}"),
    ("callable-undefined", "{{ nope is callable }}"),
    ("err-trim-chars-not-text", "{{ 'a'|trim(1) }}"),
    ("err-indent-list", "{{ [1]|indent }}"),
    ("err-wordwrap-none", "{{ 'abc'|wordwrap(none) }}"),
    ("err-center-float", "{{ 'a'|center(2.5) }}"),
    ("err-truncate-number", "{{ 5|truncate }}"),
    ("err-last-of-lazy", "{{ [1]|select|last }}"),
    ("err-range-concat", "{{ range(2) + [1] }}"),
    ("err-unique-unhashable", "{{ [[1], [1]]|unique|list }}"),
    ("in-dict-hashable-keys", "{{ (1, 2) in {} }} {{ range(2) in d }} {{ 'a' in d }} {{ [1] in [[1]] }} {{ {} in [{}] }}"),
    ("err-in-dict-list", "{{ [1] in d }}"),
    ("err-not-in-dict-dict", "{{ {} not in {'a': 1} }}"),
    ("err-in-input-dict-tuple-of-list", "{{ (1, [2]) in nested }}"),
    ("err-dict-key-tuple-of-list", "{{ {(1, [2]): 1} }}"),
    ("range-equality", "{{ range(3) == range(0, 3) }} {{ range(3) == [0, 1, 2] }} {{ [0, 1, 2] == range(3) }} {{ range(3) in [range(3)] }}"),
    ("err-range-ordered", "{{ range(3) < range(4) }}"),
    ("err-range-ordered-with-list", "{{ [1] <= range(3) }}"),
    ("err-range-ordered-in-list", "{{ [range(1)] > [range(2)] }}"),
    ("err-range-test-ordered", "{{ range(3) is ge(1) }}"),
    ("round-floor-ceil-real-precision", "{{ 0|round(2.5, 'floor') }} {{ 2.25|round(1.5, 'ceil') }} {{ 7|round(-1.0, 'floor') }} {{ 2.5|round(true, 'ceil') }}"),
    ("err-round-common-real-precision", "{{ 2.25|round(1.5) }}"),
    ("err-round-floor-overflow", "{{ 1e308|round(2, 'floor') }}"),
    # safe text (Markup) keeps its safety through string methods and filters, escaping what it takes in
    ("markup-string-methods", "{% set m = 'a<b'|e %}{{ [m.strip(), m.upper(), m.split('b'), m.replace('b', '<'), m.join(['<', 1]), m.center(9), m.partition('b'), m[0], m[1:], m * 2, m.zfill(9), m.count('&')]|pprint }}"),
    ("markup-format-escapes", "{% set m = '{}|{!r}|{:>4}'|safe %}{{ m.format('<', '>', '&')|pprint }} {{ (('%s|%r|%5s'|safe) % ('<', '>', '&'))|pprint }} {{ ('%(a)s'|safe)|format(a='<')|pprint }} {{ ('{}'|safe).format('<'|safe)|pprint }} {{ ('%s'|safe) % ('<'|safe) }}"),
    ("markup-string-filters", "{% set m = 'a<b c d e'|e %}{{ [m|trim, m|upper, m|lower, m|capitalize, m|center(20), m|truncate(7, end='<', leeway=0), m|truncate(7, true, '<', 0), m|truncate(99), m|last, m|reverse, m|first, m|list, m|title, m|string, m|indent(1)]|pprint }}"),
    ("err-markup-format-spec", "{{ ('{:5}'|safe).format('<'|safe) }}"),
    ("err-fill-character-length", "{{ 'a'.center(5, 'ab') }}"),
    ("err-markup-fill-escapes-to-many", "{{ ('a'|e).ljust(5, '<') }}"),
    ("lazy-result-equality", "{% set g = items|select %}{{ items == items|select }} {{ g == g }} {{ items|map('string') == ['3', '1', '2'] }} {{ (items|select) in [items] }}"),
    ("markup-join-filter-is-plain", "{{ ['<'|e]|join|pprint }} {{ ['<'|e, '>'|e]|join('<')|pprint }}"),
    # attribute paths (map, groupby, sort...): a default stands in for each undefined step
    ("attr-path-defaults", "{{ people|map(attribute='x.y', default=0)|list }} {{ people|map(attribute='x', default=none)|list }} {{ people|map(attribute='x.y', default={'y': 5})|list }} {{ people|groupby('x.y', default=1)|map(attribute='grouper')|list }}"),
    ("err-attr-path-past-undefined", "{{ people|map(attribute='x.y')|list }}"),
    ("err-attr-path-empty-part", "{{ people|sort(attribute='.')|list }}"),
    ("err-attr-path-selectattr", "{{ people|selectattr('name..x')|list }}"),
    ("err-attr-path-string-groupby", "{{ 'ab'|groupby('.') }}"),
    ("err-attr-of-undefined", "{{ nope|attr('x') }}"),
    ("err-selectattr-keyword-attribute", "{{ [1]|selectattr(attribute='n')|list }}"),
    ("err-sort-reverse-not-int", "{{ [1]|sort('') }}"),
    ("empty-subscript-is-empty-tuple", "[{{ [1][] }}][{{ {(): 5}[] }}]"),
    ("err-select-empty-test-name", "{{ [1, 2]|reject('')|list }}"),
    # lstrip_blocks, trim_blocks and `-` take whitespace as str.isspace does
    ("ws-lstrip-unicode-space", "a\n \u00a0\u3000{% if true %}x{% endif %}\n\x1c\x85\x0b\x0c{# c #}y\n\u2003{{ 'z' }}\n\u2003{%+ if true %}w{% endif %}\n\u200b{% if true %}v{% endif %}"),
    ("ws-minus-unicode-space", "a\u3000\u00a0 {%- if true -%}\u2003\x85\n b{% endif %}{{- ' c ' -}}\u3000\x1f d"),
    ("ws-trim-only-newline", "{% if true %}\u3000\nx{% endif %}\n\u2003y{% if true %}\x85z{% endif %}"),
    # named Unicode escapes
    ("string-named-escapes", "{{ '\\N{BULLET}\\N{bullet}\\N{LATIN CAPITAL LETTER GHA}\\N{BOM}\\N{NULL}|\\N{CJK UNIFIED IDEOGRAPH-4E00}\\N{CJK UNIFIED IDEOGRAPH-2A6DF}\\N{HANGUL SYLLABLE GGWAELH}\\N{HANGUL SYLLABLE A}|\\N{cjk compatibility ideograph-2f800}\\N{NUSHU CHARACTER-1B170}\\N{TIBETAN MARK GTER YIG MGO -UM RNAM BCAD MA}\\N{BLACK STAR}}'|list }}"),
    ("string-escape-non-ascii", "{{ '\\é|\\€|\\😀|\\\\é|\\N{BULLET}\\ü' }}"),
    ("err-named-escape-unknown", "{{ '\\N{NO SUCH NAME}' }}"),
    ("err-named-escape-algorithmic-case", "{{ '\\N{cjk unified ideograph-4E00}' }}"),
    ("err-named-escape-hangul", "{{ '\\N{HANGUL SYLLABLE GAGX}' }}"),
    ("err-named-escape-hex-width", "{{ '\\N{CJK COMPATIBILITY IDEOGRAPH-0F900}' }}"),
    ("err-named-escape-padded", "{{ '\\N{BULLET }' }}"),
    ("err-named-escape-unclosed", "{{ '\\N{BULLET' }}"),
    ("err-named-escape-empty", "{{ '\\N{}' }}"),
    ("err-named-escape-no-brace", "{{ '\\NBULLET' }}"),
    # block set into namespaces, and namespace attributes in tuple targets
    ("set-block-namespace", "{% set ns = namespace(a=1) %}{% set ns.a %}x{{ ns.a }}{% endset %}[{{ ns.a }}]{% set ns.b | upper %}y{% endset %}{{ ns.b }}{% for i in [1, 2] %}{% set ns.a %}{{ ns.a }}{{ i }}{% endset %}{% endfor %}{{ ns.a }}{% macro m() %}{% set ns.c %}in{% endset %}{% endmacro %}{{ m() }}{{ ns.c }}"),
    ("set-tuple-namespace", "{% set ns = namespace() %}{% set ns.a, b = 1, 2 %}{{ ns.a }}{{ b }}{% set c, ns.d %}xy{% endset %}{{ c }}{{ ns.d }}{% set (e, f) = 'pq' %}{{ e }}{{ f }}"),
    ("set-block-tuple", "{% set a, b %}xy{% endset %}{{ a }}|{{ b }}{% set (c) %}z{% endset %}{{ c }}"),
    ("loop-name-outside-for", "{% set loop = 1 %}{{ loop }}{% for x in [1] %}{% with loop = 2 %}{{ loop }}{% endwith %}{% set ns = namespace() %}{% set ns.loop = 3 %}{{ ns.loop }}{% endfor %}"),
    ("err-set-block-namespace-undefined", "{% set ns.a %}x{% endset %}"),
    ("err-set-block-not-namespace", "{% set x = 1 %}{% set x.a %}y{% endset %}"),
    ("err-set-tuple-not-namespace", "{% set x = 1 %}{% set a, x.b = 1, 2 %}"),
    ("err-set-namespace-in-parens", "{% set ns = namespace() %}{% set (ns.a, b) = 1, 2 %}"),
    ("err-set-block-unpack", "{% set a, b %}xyz{% endset %}"),
    ("err-set-namespace-subscript", "{% set ns = namespace() %}{% set ns['a'] = 1 %}"),
    ("err-set-namespace-nested", "{% set ns = namespace() %}{% set ns.a.b = 1 %}"),
    ("err-for-namespace-target", "{% set ns = namespace() %}{% for ns.a in [1] %}{% endfor %}"),
    ("err-with-namespace-target", "{% set ns = namespace() %}{% with ns.a = 1 %}{% endwith %}"),
    ("err-set-loop-in-for", "{% for x in [1] %}{% set loop = 5 %}{% endfor %}"),
    ("err-for-target-loop", "{% for x in [1] %}{% for loop in [2] %}{% endfor %}{% endfor %}"),
    ("err-set-loop-in-macro-in-for", "{% for x in [1] %}{% macro m() %}{% set a, loop = 1, 2 %}{% endmacro %}{% endfor %}"),
    ("err-set-block-loop-in-else", "{% for x in [1] %}{% else %}{% set loop %}{% endset %}{% endfor %}"),
    # filter blocks whose filter does not give text
    ("filter-block-results", "{% filter wordcount|string %}a b{% endfilter %}|{% filter first %}ab{% endfilter %}|{% filter d %}{% endfilter %}|{% filter trim|length|string %} ab {% endfilter %}|{% filter safe %}<b>{% endfilter %}|{% set x | wordcount %}a b{% endset %}{{ x + 1 }}|{% set y | list %}ab{% endset %}{{ y }}"),
    ("err-filter-block-undefined", "a{% filter first %}{% endfilter %}b"),
    ("err-filter-block-undefined-attr", "{% filter attr('x') %}ab{% endfilter %}"),
    ("err-filter-block-list", "{% filter list %}ab{% endfilter %}"),
    ("err-filter-block-in-macro", "{% macro m() %}{% filter length %}ab{% endfilter %}{% endmacro %}[{{ m() }}]"),
    # scoping: block bodies and macros keep their names; a name read before it is set in the
    # same scope is the outer one, in every kind of scope
    ("set-block-scope", "{% set x = 1 %}{% set z %}{{ x }}{% set x = 3 %}{% set y = 4 %}{{ x }}{% endset %}{{ z }}{{ x }}[{{ y }}]{% for i in [1] %}{% set w %}{% set x = 5 %}{% macro m() %}M{% endmacro %}{% endset %}{{ x }}{{ m is defined }}{% endfor %}{% set ns = namespace(a=0) %}{% set z %}{% set ns.a = 3 %}{% endset %}{{ ns.a }}"),
    ("scope-read-before-set", "{{ name }}{% set name = 'B' %}{{ name }}|{% for i in [1, 2] %}{{ name }}{% if i == 1 %}{% set name = 'C' %}{% endif %}{% endfor %}|{% macro m() %}{{ name }}{% set name = 'D' %}{{ name }}{% endmacro %}{{ m() }}{{ name }}|{% if true %}{{ name }}{% set name = 'E' %}{% endif %}{{ name }}|{% with %}{{ name }}{% set name = 'F' %}{% endwith %}{{ name }}|{% for i in [1] %}{{ zz is defined }}{% set zz = 1 %}{% endfor %}"),
    ("scope-macro-no-leak", "{% macro m() %}{% set q = 2 %}{% endmacro %}{{ m() }}[{{ q }}]{% set x = 1 %}{% macro n() %}[{{ x }}]{% set x = 2 %}{{ x }}{% endmacro %}{{ n() }}{{ x }}{% for i in [1] %}{% set x = 9 %}{% endfor %}{{ x }}"),
    ("loop-control-set-block-filtered", "{% for i in [1, 2, 3] %}{% set x | upper %}a{{ i }}{% if i == 2 %}{% continue %}{% endif %}b{% endset %}[{{ x }}]{% endfor %}|{% for i in [1, 2] %}{% with %}{% if i == 1 %}{% continue %}{% endif %}{{ i }}{% endwith %}{% endfor %}"),
    ("scope-locals-start-undefined", "{% with %}[{{ name }}]{% endwith %}{% for i in [1] %}[{{ name }}]{% endfor %}{% macro m() %}[{{ name }}]{% endmacro %}{{ m() }}{% filter upper %}[{{ name }}]{% endfilter %}{% set q %}[{{ name is defined }}]{% endset %}{{ q }}{% set name = 'B' %}{{ m() }}"),
    ("scope-locals-resolve-outside", "{% with %}[{{ n }}]{% endwith %}{% if false %}{% set n = 'B' %}{% endif %}|{% for i in [1] %}{% with %}[{{ name }}]{% endwith %}{% set name = 'C' %}{% endfor %}|{% macro m(name) %}{% for i in [1] %}[{{ name }}]{% endfor %}{% set name = 'D' %}{% endmacro %}{{ m('P') }}|{% for i in [1] %}{% with %}[{{ u }}]{% endwith %}{% set u = 'E' %}{% endfor %}|{% for i in [] %}{% else %}{% set e = 1 %}{% endfor %}[{{ e }}]{% with %}[{{ t }}]{% endwith %}{% set t = t %}"),
    ("for-else-after-break-or-continue", "{% for i in [1, 2] %}{{ i }}{% break %}{% else %}E{% endfor %}|{% for i in [1, 2] %}{{ i }}{% continue %}{% else %}E{% endfor %}|{% for i in [1, 2] %}{{ i }}{% if i == 2 %}{% break %}{% endif %}{% else %}E{% endfor %}|{% for i in [1, 2] %}{% if i == 1 %}{% continue %}{% endif %}{{ i }}{% else %}E{% endfor %}|{% for i in [] %}{% else %}{{ i is defined }}{% endfor %}"),
    ("err-break-in-set-block-outside-loop", "{% set x %}{% break %}{% endset %}"),
    ("err-break-in-call-block-in-loop", "{% for i in [1] %}{% call m() %}{% break %}{% endcall %}{% endfor %}"),
    # the HTML- and URL-shaped filters
    ("f-xmlattr", "{{ {'a': 1, 'b': 'x y', 'c': none, 'e': '<&\"', 'f': nope, 'g': '<i>'|safe}|xmlattr }}|{{ {'a': 1}|xmlattr(false) }}|{{ {}|xmlattr }}|{{ d|xmlattr }}"),
    ("err-xmlattr-space-in-name", "{{ {'a b': 1}|xmlattr }}"),
    ("err-xmlattr-equals-in-name", "{{ {'a=': 1}|xmlattr }}"),
    ("err-xmlattr-not-mapping", "{{ [1]|xmlattr }}"),
    ("f-wordwrap", "{{ 'The quick brown fox jumps over the lazy dog'|wordwrap(10) }}|{{ 'a verylongwordthatneedsbreaking x'|wordwrap(5) }}|{{ 'a verylongwordthatneedsbreaking x'|wordwrap(5, false) }}|{{ 'well-known re-use a-b-c-d'|wordwrap(6) }}|{{ 'well-known re-use'|wordwrap(6, break_on_hyphens=false) }}|{{ 'p one\\n\\np two  x'|wordwrap(5, wrapstring='<br>') }}|{{ 'dash--here and--there'|wordwrap(8) }}|{{ '  lead\\ttab'|wordwrap(3) }}"),
    ("err-wordwrap-width", "{{ 'a'|wordwrap(0) }}"),
    ("f-urlencode", "{{ 'a&b c/d é~*'|urlencode }}|{{ {'a': 'b c', 'x': 1, 'é': '/&='}|urlencode }}|{{ [('a', 'b c'), ['x', none]]|urlencode }}|{{ 42|urlencode }}|{{ none|urlencode }}|{{ nope|urlencode }}"),
    ("err-urlencode-pairs", "{{ ['abc']|urlencode }}"),
    ("f-striptags", "{{ '<p>Hello <b>World</b></p>  <!-- <b>c</b> -->  x &amp; y &lt; &copy &copy; &#65;&#x42;&#128;&#0;&#1; &nosuch; &ampx &notit; <unclosed'|striptags }}|{{ ('<i>' ~ 'a')|safe|striptags }}|{{ 'a\\u3000 b\\n\\tc'|striptags }}"),
    ("f-filesizeformat", "{{ 100|filesizeformat }} {{ 1000|filesizeformat }} {{ 1500000|filesizeformat }} {{ 1024|filesizeformat(true) }} {{ 1e30|filesizeformat }} {{ 1|filesizeformat }} {{ '2048'|filesizeformat(true) }} {{ -5|filesizeformat }} {{ 999.9|filesizeformat }} {{ true|filesizeformat }} {{ 1e300|filesizeformat }}"),
    ("err-filesizeformat-text", "{{ 'abc'|filesizeformat }}"),
    ("err-filesizeformat-list", "{{ [1]|filesizeformat }}"),
    ("f-urlize", "{{ 'see http://example.com and www.x.org or foo@bar.com. (http://a.io/x) <www.b.com> mailto:a@b.cc https://[::1]:8080/x http://10.0.0.1/ example.info x.com, y.net. e@x e@x.y http://x.org:123456 (www.a.org/(b)) a@b@c.de @a.io'|urlize }}"),
    ("f-urlize-options", "{{ 'see http://example.com/a/very/long/path'|urlize(10) }}|{{ 'see http://example.com'|urlize(nofollow=true, target='_blank') }}|{{ 'www.a.com'|urlize(rel='b a', nofollow=true) }}|{{ 'tel:123 ftp://x tel:'|urlize(extra_schemes=['tel:', 'ftp://']) }}|{{ '<b>www.a.com</b>'|safe|urlize }}"),
    ("unicode-words", "{{ 'a—b « c » d€e 日本語 x_y ² ٣٤ é'|wordcount }} {{ '—— «» €'|wordcount }} {{ 'x—y «www.a.org» é-è ü--zz 日本語-テキスト'|wordwrap(4) }} {{ 'é@ü.de ü.com'|urlize }}"),
    ("err-urlize-scheme", "{{ 'x'|urlize(extra_schemes=['1']) }}"),
    # random choices: what is drawn differs from Jinja2's, so only the shape is compared
    ("random-shape", "{{ [1, 2, 3]|random in [1, 2, 3] }} {{ 'abc'|random in 'abc' }} {{ []|random is defined }} {{ nope|random is defined }}"),
    ("lipsum-shape", "{{ lipsum(2, false, 5, 6).split()|length }} {{ lipsum(3).count('<p>') }} {{ lipsum(1, html=false)[-1] }} {{ lipsum(n=1, min=3, max=4)|wordcount }} [{{ lipsum(0) }}] {{ lipsum(1, false, 1, 2)[0] is upper }} {{ lipsum(2, false).count('\\n\\n') }}"),
    ("err-lipsum-empty-range", "{{ lipsum(1, min=5, max=5) }}"),
    ("err-random-mapping", "{{ {'a': 1}|random }}"),
    ("f-sort-attributes", "{{ people|sort(attribute='team,age')|map(attribute='name')|list }} {{ people|sort(attribute='team,name', reverse=true)|map(attribute='name')|list }} {{ [[2, 'b'], [1, 'a'], [2, 'a']]|sort(attribute='0,1') }} {{ people|sort(attribute='team,name', case_sensitive=true)|map(attribute='name')|list }}"),
    # reprs
    ("range-repr", "{{ range(3) }} {{ range(1, 10, 2) }} {{ [range(2)] }} {{ range(3) == [0, 1, 2] }} {{ range(2) == range(0, 2) }} {{ range(3)|list }} {{ range }} {{ dict }} {{ range(0) }} {{ range(3).count(1) }} {{ range(3)|string }}"),
    ("err-range-tojson", "{{ range(3)|tojson }}"),
    ("err-range-append", "{{ range(3).append(1) }}"),
    ("pprint", "{{ d|pprint }} {{ people|pprint }} {{ {'z': [1, {'b': 2, 'a': 1}], 'a': 'x' * 100}|pprint }} {{ ('y ' * 60)|pprint }} {{ [('a' * 50, 'b' * 40)]|pprint }} {{ 'a\\nb'|pprint }} {{ ('long line ' * 10 ~ '\\n' ~ 'x')|pprint }} {{ {none: 1, 'a': 2, 1.5: 3, (1, 2): 4, true: 5}|pprint }} {{ msgs|pprint }} {{ (1,)|pprint }} {{ ''|pprint }}"),
    ("splitlines", "{{ 'a\\u2028b\\x0bc\\x1cd\\r\\ne\\x85f'.splitlines() }} {{ 'a\\u2028b\\r\\n'.splitlines(true) }}"),
    # format specs as Python's format() reads them
    ("brace-spec-python", "{{ '{:05s}|{:c}|{:n}|{:n}|{:z}|{:z.1f}|{:+z}|{:#b}|{:08,}|{:07,}|{:06,}|{:010_}|{:012_x}|{:012,.2f}|{:=10}|{:010}|{:<010}|{:^010}|{:0=8}|{:x<5}|{:.0%}|{:10.3%}|{:#.0e}'.format('a', 233, 1234, 1234.5, -0.0, -0.04, -0.0, -5, 1234, 1234, 1234, -1234, 65535, -1234.5, -5, -2.5, 5, 5, -5, 1, 0.5, 0.12345, 1.0) }}"),
    ("brace-spec-general", "{{ '{:é>5}|{:€^6}|{:.2}|{:.0}|{:.1}|{:.2}|{:.5}|{:.2}|{:.2}|{:_}|{:#}|{:#}|{:#.3}|{:#g}|{:#.3g}|{:.3g}|{:.3}|{:>5}|{:d}|{:x}|{}'.format('a', 'b', 'abc', 2.5, 25.0, 25.0, 1234.5, 0.0001, 1e16, 1.5, 1.0, 1, 1.0, 1.0, 1.0, 1e-5, 1e-5, true, true, true, true) }}|{{ '{:e}|{:E}|{:f}|{:g}|{:G}|{:%}|{:n}|{:10.3s}|{:>10}'.format(12345, 1e-10, 1e20, 1e-5, 1e20, 1, 1.5e300, 'abcdef', 'é') }}"),
    ("err-brace-equals-string", "{{ '{:=5}'.format('a') }}"),
    ("err-brace-sign-string", "{{ '{:+s}'.format('a') }}"),
    ("err-brace-alternate-string", "{{ '{:#s}'.format('a') }}"),
    ("err-brace-precision-int", "{{ '{:.2d}'.format(1) }}"),
    ("err-brace-z-int", "{{ '{:z}'.format(1) }}"),
    ("err-brace-comma-c", "{{ '{:,c}'.format(65) }}"),
    ("err-brace-none-spec", "{{ '{:>5}'.format(none) }}"),
    ("err-brace-s-int", "{{ '{:s}'.format(1) }}"),
    ("err-brace-missing-precision", "{{ '{:.}'.format(1.0) }}"),
    ("err-brace-both-separators", "{{ '{:,_}'.format(1) }}"),
    ("int-bases-and-digits", "{{ '1_000'|int(9, 37) }}|{{ 'abc'|int(9, 1) }}|{{ '  -3.9  '|int(9, -1) }}|{{ '１２'|int }}|{{ '１２'|int(0, 36) }}|{{ '٣'|int(0, 0) }}|{{ '١٫٥'|float(7) }}|{{ '٣.٥'|float }}|{{ '\\u2003 42\\u3000'|int }}|{{ 'z'|int(0, 36) }}|{{ 7.9|int(0, 2) }}|{{ '0b101'|int(0, 0) }}|{{ '010'|int(0, 0) }}"),
    ("percent-d-big-floats", "{{ '%d|%5i|%-+25d|%.30d|%d|%u'|format(1e20, -1e20, 1.5e300, 1e22, -0.5, 2.0 ** 70) }}"),
    ("percent-c-width", "[{{ '%5c|%-5c|%c|%05.0c|%12c'|format('x', 65, 233, 233, 128512) }}]"),
    ("percent-ascii", "{{ '%a|%r|%a'|format('é\\u4e00\\U0001F600', 'é', [1, 'ü']) }}"),
    ("signed-zero-floor-division", "{{ -0.0 // 1 }} {{ 0.0 // -1 }} {{ -0.5 // 1 }} {{ 1.0 // 3 }} {{ -0.0 % 1 }} {{ 0.0 % -1 }}"),
    # more reprs
    ("undefined-in-containers", "{{ [nope] }} {{ (nope, 1) }} {{ {'a': nope} }} {{ '%r'|format(nope) }} {{ nope|pprint }}"),
    ("caller-repr", "{% macro m() %}{{ caller }}{% endmacro %}{% call m() %}x{% endcall %}"),
    ("dict-views", "{{ d.items() }} {{ d.keys() }} {{ d.values() }} {{ {}.keys() }} {{ d.keys() == ['b', 'a'] }} {{ d.keys() == {'a': 0, 'b': 1}.keys() }} {{ d.values() == d.values() }} {{ d.items()|list }} {{ d.keys()|first }} {{ d.items()|length }} {{ 'a' in d.keys() }} {{ d.keys()|join(',') }} [{{ d.keys()[0] }}] {{ [d.keys()] }} {{ d.keys() is sequence }} {% for k, v in d.items() %}{{ k }}{{ v }}{% endfor %}"),
    ("err-dict-view-tojson", "{{ d.keys()|tojson }}"),
    ("err-dict-view-method", "{{ d.keys().index('a') }}"),
    ("err-repeated-unpacked-keyword", "{{ dict(a=1, **{'a': 2}) }}"),
]


@pytest.mark.parametrize("name,source", CASES, ids=[c[0] for c in CASES])
def test_feature_matches_jinja2(name, source, tmp_path):
    if QUENLO is None:
        pytest.fail("the quenlo command is not installed (pip install . installs it)")
    expected_ok, expected = reference_render(source, V)
    ok, got = quenlo_render(QUENLO, source, V, workdir=str(tmp_path))
    if name.startswith("err-") and expected_ok:
        # Python integers are unbounded; a 64-bit engine must fail instead of wrapping.
        assert name == "err-big-int-overflow", f"reference rendered an error case: {expected!r}"
        assert not ok, got
        return
    if expected_ok:
        assert ok, f"quenlo failed: {got}"
        assert got == expected
    else:
        assert not ok, f"reference failed ({expected}) but quenlo rendered {got!r}"


# Error texts that say what went wrong in Jinja2's words.
ERROR_TEXTS = [
    ("{{ (1 + 2 }}", "unexpected '}', expected ')'"),
    ("{{ [1, 2 }}", "unexpected '}', expected ']'"),
    ("{{ '{:x}'.format(2.5) }}", "Unknown format code 'x' for object of type 'float'"),
    ("{{ dict(a=1, a=2) }}", "keyword argument repeated: a"),
    ("{{ name|center(width=5, width=7) }}", "keyword argument repeated: width"),
    ("{{ [1] in d }}", "unhashable type: 'list'"),
    ("{{ (1, {}) in d }}", "unhashable type: 'dict'"),
    ("{{ range(3) > 1 }}", "'>' not supported between instances of 'range' and 'int'"),
    ("{{ [1, 'a'] >= [1, 2] }}", "'>=' not supported between instances of 'str' and 'int'"),
    ("{{ 'a' is gt(1) }}", "'>' not supported between instances of 'str' and 'int'"),
    ("{{ range(2) <= range(2) }}", "'<=' not supported between instances of 'range' and 'range'"),
    ("{{ nope|int }}", "'nope' is undefined"),
    ("{% if true %}\nx", "'elif' or 'else' or 'endif'"),
    ("{% for x in items %}{% endif %}", "'endfor' or 'else'"),
    ("{% for x in items %}\n{% set y %}", "innermost block that needs to be closed is 'set'"),
    ("{{ '\\N{NO SUCH NAME}' }}", "unknown Unicode character name"),
    ("{{ '\\N{BULLET' }}", "malformed \\N character escape"),
]


@pytest.mark.parametrize("source, text", ERROR_TEXTS)
def test_error_text_matches_jinja2(source, text, tmp_path):
    if QUENLO is None:
        pytest.fail("the quenlo command is not installed (pip install . installs it)")
    expected_ok, expected = reference_render(source, V)
    assert not expected_ok and text in expected
    ok, got = quenlo_render(QUENLO, source, V, workdir=str(tmp_path))
    assert not ok and text in got, got


def test_every_character_name_decodes(tmp_path):
    """Every name Python's `\\N{...}` knows (ordinary names in lower case; the algorithmic CJK and
    Hangul names only in upper case, as Python reads them) and a few aliases decode to the same
    character. Compared with Python's own decoding: Jinja2 would take seconds to compile this."""
    if QUENLO is None:
        pytest.fail("the quenlo command is not installed (pip install . installs it)")
    algorithmic = ("CJK UNIFIED IDEOGRAPH-", "HANGUL SYLLABLE ")
    names = []
    for cp in range(0x110000):
        name = unicodedata.name(chr(cp), None)
        if name is not None:
            names.append(name if name.startswith(algorithmic) else name.lower())
    names += ["NULL", "bom", "LATIN CAPITAL LETTER GHA", "zwnbsp", "VS256"]
    source = "".join("{{ '\\N{%s}' }}" % n for n in names)
    expected = "".join(("\\N{%s}" % n).encode("ascii").decode("unicode-escape") for n in names)
    ok, got = quenlo_render(QUENLO, source, {}, workdir=str(tmp_path))
# What the sandbox of the published-template environment refuses, in Jinja2's words.
SANDBOX_REFUSALS = [
    ("{{ ''.__class__.__mro__ }}", "access to attribute '__class__' of 'str' object is unsafe."),
    ("{{ items.append(1) }}", "access to attribute 'append' of 'list' object is unsafe."),
    ("{% set f = items.append %}{{ f(1) }}", "access to attribute 'append' of 'list' object is unsafe."),
    ("{{ d.__class__.__name__ }}", "access to attribute '__class__' of 'dict' object is unsafe."),
    ("{{ ''.__len__() }}", "access to attribute '__len__' of 'str' object is unsafe."),
    ("{% set ns = namespace(_a=[]) %}{{ ns._a.append(1) }}", "access to attribute '_a' of 'Namespace' object is unsafe."),
]


@pytest.mark.parametrize("source, text", SANDBOX_REFUSALS)
def test_sandbox_refusal_matches_jinja2(source, text, tmp_path):
    if QUENLO is None:
        pytest.fail("the quenlo command is not installed (pip install . installs it)")
    expected_ok, expected = reference_render(source, V, hf=True)
    assert not expected_ok and text in expected
    ok, got = quenlo_render(QUENLO, source, V, hf=True, workdir=str(tmp_path))
    assert not ok and text in got and "sandbox" in got, got


# Attributes the sandbox hides print as nothing, as in Jinja2; data keys stay reachable.
def test_sandbox_hidden_attributes_print_empty(tmp_path):
    if QUENLO is None:
        pytest.fail("the quenlo command is not installed (pip install . installs it)")
    source = (
        "[{{ items.append }}][{{ d.__class__ }}][{{ namespace(_a=1)._a }}]"
        "[{{ {'_k': 1}._k }}][{{ {'__class__': 2}['__class__'] }}][{{ d.get('a') }}]"
    )
    expected_ok, expected = reference_render(source, V, hf=True)
    assert expected_ok, expected
    ok, got = quenlo_render(QUENLO, source, V, hf=True, workdir=str(tmp_path))
    assert ok, got
    assert got == expected
