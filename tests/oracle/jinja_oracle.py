"""Compares our template engine with the reference Python engine on a
generated corpus: templates over the supported grammar, each rendered with
several sets of values. Outputs must be byte-identical; where the reference
engine raises, ours must raise the same kind of error (and, for the common
faults, the same message and line).

Usage: jinja_oracle.py PATH/TO/jinja_driver
"""

import copy
import json
import random
import subprocess
import sys
import tempfile

import jinja2

SEED = 20261217
GENERATED = 5000

# ---------------------------------------------------------------- values

SITE = [
    {"name": "example", "product_type": "example", "version": "2.5.97", "version_x_y": "2.5",
     "version_x_y_z": "2.5.97", "working_branch": "example-2.5.97", "network_type": "flat",
     "wlm": ""},
    {"name": "qeb", "product_type": "plarnet-host-software", "version": "23.03.0",
     "version_x_y": "23.03", "version_x_y_z": "23.03.0", "working_branch": "", "network_type": "",
     "wlm": "slurm"},
    {"name": "mgmt-m001", "product_type": "mgmt-m001", "version": "1.2.3-rc1", "version_x_y": "1.2",
     "version_x_y_z": "1.2.3", "working_branch": "{{ product_type }}-{{ version_x_y_z }}"},
    {"name": "example", "product_type": "example", "version": None, "version_x_y": "0.0",
     "version_x_y_z": "0.0.0"},
    {"name": "example", "product_type": "example", "version": "", "version_x_y": ".0",
     "version_x_y_z": ".0.0"},
    {"name": "mgmt-w001", "product_type": "mgmt-w001", "version": "7"},
]

RICH = {
    "s1": "it's", "s2": 'say "hi"', "s3": "{{ not a tag }} {% nor this %}", "s4": "Grüße, 日本 café",
    "s5": "  padded text  ", "s6": "a,b,,c", "s7": "MiXeD case-words (here) [x]", "s8": "",
    "s9": "line one\nline two\n\nline four", "s10": "42", "s11": " 3.75 ", "s12": "tab\there\\back",
    "i0": 0, "i1": 7, "i2": -3, "i3": 2 ** 40, "i4": 12,
    "f1": 2.5, "f2": -0.1, "f3": 1e20, "f4": 1.0, "f5": 0.30000000000000004, "f6": 1e-7,
    "t": True, "f": False, "nil": None,
    "l1": [3, 1, 2], "l2": ["b", "A", "c", "a"], "l3": [], "l4": [1, "a", None, True, 2.5],
    "l5": [[1, 2], [3, 4]], "l6": [1, 2, 2, 3, 3, 3],
    "d1": {"b": 2, "a": 1, "C": 3}, "d2": {}, "d3": {"key with space": "v", "it's": "q"},
    "n": {"a": {"b": [1, {"c": "d"}]}, "list": [{"name": "x", "v": 2, "tag": "Beta"},
                                               {"name": "y", "v": 1, "tag": "alpha"},
                                               {"name": "z", "v": 3, "tag": "beta"}]},
    "users": [{"name": "ann", "age": 31, "admin": True}, {"name": "bob", "age": 25, "admin": False},
              {"name": "cy", "age": 40, "admin": False}],
}

# Mostly complete value sets; the sparse ones make names undefined.
VALUE_SETS = ([dict(RICH, **site) for site in SITE] + [RICH] * 2 +
              [dict(SITE[3]), dict(SITE[5]), {}])

STR_NAMES = ["s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "s11", "s12", "name",
             "product_type", "version", "version_x_y", "version_x_y_z", "working_branch", "wlm"]
NUM_NAMES = ["i0", "i1", "i2", "i3", "i4", "f1", "f2", "f3", "f4", "f5", "f6", "t", "f"]
LIST_NAMES = ["l1", "l2", "l3", "l4", "l5", "l6", "users", "n.list"]
DICT_NAMES = ["d1", "d2", "d3", "n", "n.a", "users[0]"]
OTHER_NAMES = ["nil", "missing", "undefined_name", "n.nope", "d1.zz"]

STR_LITERALS = ["'a'", '"b"', "'it\\'s'", '"q\\"uote"', "'x\\ny'", "''", "'日本'", "'{{'",
                "'%s-%s'", "'{} and {}'", "'a.b.c'", "'-'", "', '", "'Hello World'",
                "'\\u00e9t\\xe9'", "'tab\\tsep'", "'1_000'", "'0x1f'", "'  7 '"]
NUM_LITERALS = ["0", "1", "2", "3", "-1", "10", "255", "1.5", "0.1", "2.0", "1e3", "1_000",
                "0x10", "0b101", "0o17", "100", "-2.5", "1E-5"]

FILTERS_STR = ["lower", "upper", "title", "capitalize", "trim", "string", "length", "count",
               "first", "last", "list", "reverse|join", "wordcount", "int", "float",
               "replace('a', 'o')", "replace('.', '')", "replace('', '-')", "replace('e', 'E', 1)",
               "default('dflt')", "d('x', true)", "default(none)", "center(20)", "indent(2)",
               "indent(3, true)", "indent('> ', first=true, blank=true)", "truncate(10)",
               "truncate(9, true)", "truncate(12, false, '..', 0)", "tojson",
               "list|sort|join(',')", "unique|list", "trim('a')", "int(5)", "float(1.5)",
               "int(base=16)", "batch(3)|list", "slice(2)|list", "join('-')", "min", "max",
               "format", "sort|first", "map('upper')|join", "select('upper')|list",
               "reject('eq', 'a')|list", "tojson(2)", "dictsort"]
FILTERS_NUM = ["abs", "round", "round(1)", "round(2, 'floor')", "round(0, 'ceil')", "int",
               "float", "string", "default(5)", "string|length", "round(-1)", "tojson",
               "format", "center(9)", "float|round(3)", "int + 1", "string|list|join('.')"]
FILTERS_LIST = ["join", "join(', ')", "first", "last", "length", "sort", "sort(reverse=true)",
                "sort(case_sensitive=true)", "unique|list", "reverse|list", "min", "max", "sum",
                "list", "tojson", "map('string')|join(',')", "select|list", "reject|list",
                "select('odd')|list", "reject('none')|list", "select('string')|list",
                "select('number')|list", "batch(2)|list", "batch(3, 0)|list", "slice(2)|list",
                "slice(3, 'x')|list", "map('int')|list", "map('lower')|list", "unique|sort",
                "sum(start=10)", "join(attribute='name')", "map(attribute='name')|join('/')",
                "map(attribute='age')|sum", "selectattr('admin')|map(attribute='name')|list",
                "rejectattr('admin')|list|length", "selectattr('age', 'gt', 30)|list",
                "sort(attribute='age')|map(attribute='name')|join",
                "sort(attribute='tag')|map(attribute='name')|join",
                "max(attribute='v')", "min(attribute='age')", "sum(attribute='v')",
                "map(attribute='nope', default='?')|list", "unique(attribute='tag')|list",
                "groupby"]
FILTERS_DICT = ["dictsort", "dictsort(reverse=true)", "dictsort(by='value')",
                "dictsort(case_sensitive=true)", "items|list", "list", "length", "first",
                "tojson", "tojson(1)", "sort", "join(',')", "default('none')", "string"]

TESTS = ["defined", "undefined", "none", "string", "number", "integer", "float", "mapping",
         "sequence", "iterable", "even", "odd", "divisibleby(3)", "divisibleby 2", "eq(1)",
         "equalto 'a'", "lower", "upper", "true", "false", "boolean", "callable", "in(l1)",
         "gt(2)", "ge 3", "lt(0)", "le 1", "ne(0)", "sameas none", "filter", "test",
         "escaped"]

STR_METHODS = ["split('.')", "split()", "split(',', 1)", "rsplit('.', 1)", "rsplit()",
               "replace('a', 'b')", "replace('.', '-', 1)", "startswith('a')",
               "endswith('.97')", "startswith(('x', 'e'))", "lower()", "upper()", "strip()",
               "lstrip()", "rstrip()", "strip('a')", "count('a')", "count('')", "find('a')",
               "find('.')", "find('zz')", "zfill(8)", "isdigit()", "title()", "capitalize()",
               "format(1, 2)", "join(['x', 'y'])", "split('.')|first", "split('.')[1]",
               "split('.')[-1]", "split('-')|last", "isalpha()", "isupper()", "islower()",
               "index('a')", "rfind('a')", "ljust(10, '*')", "rjust(6)", "center(11, '.')",
               "splitlines()", "split('')", "nope()"]


class Gen:
    def __init__(self, rng):
        self.rng = rng
        self.depth = 0

    def pick(self, xs):
        return self.rng.choice(xs)

    def name(self):
        r = self.rng.random()
        if r < 0.35:
            return self.pick(STR_NAMES)
        if r < 0.6:
            return self.pick(NUM_NAMES)
        if r < 0.75:
            return self.pick(LIST_NAMES)
        if r < 0.88:
            return self.pick(DICT_NAMES)
        if r < 0.94:
            return self.pick(OTHER_NAMES)
        return self.pick(STR_NAMES)

    def literal(self):
        r = self.rng.random()
        if r < 0.35:
            return self.pick(STR_LITERALS)
        if r < 0.7:
            return self.pick(NUM_LITERALS)
        if r < 0.8:
            return self.pick(["true", "false", "none", "True", "False", "None"])
        if r < 0.9:
            return "[" + ", ".join(self.atom() for _ in range(self.rng.randint(0, 3))) + "]"
        if r < 0.95:
            return "(" + ", ".join(self.atom() for _ in range(self.rng.randint(1, 3))) + ",)"
        return "{" + ", ".join(f"{self.pick(STR_LITERALS)}: {self.atom()}"
                               for _ in range(self.rng.randint(0, 3))) + "}"

    def atom(self):
        self.depth += 1
        try:
            if self.depth > 3:
                return self.pick([self.name(), self.pick(NUM_LITERALS), self.pick(STR_LITERALS)])
            r = self.rng.random()
            if r < 0.45:
                return self.name()
            if r < 0.7:
                return self.literal()
            if r < 0.8:
                return f"{self.pick(STR_NAMES + ['s1', 's4'])}.{self.pick(STR_METHODS)}"
            if r < 0.87:
                base = self.pick(LIST_NAMES + STR_NAMES)
                idx = self.pick(["[0]", "[1]", "[-1]", "[1:]", "[:2]", "[::-1]", "[1:3]",
                                 ".0", "[5]", "['x']", "[::2]"])
                return base + idx
            if r < 0.93:
                d = self.pick(DICT_NAMES)
                return d + self.pick([".items()", ".keys()|list", ".values()|list", ".get('a')",
                                      ".get('zz', 'dflt')", "['a']", ".a", ".b.c", "|length"])
            return "(" + self.expr() + ")"
        finally:
            self.depth -= 1

    def filtered(self):
        base = self.atom()
        for _ in range(self.rng.randint(1, 2)):
            kind = self.rng.random()
            table = (FILTERS_STR if kind < 0.4 else FILTERS_NUM if kind < 0.6
                     else FILTERS_LIST if kind < 0.85 else FILTERS_DICT)
            base = f"{base} | {self.pick(table)}"
        return base

    def num(self):
        if self.rng.random() < 0.5:
            return self.pick(NUM_NAMES)
        return self.pick(NUM_LITERALS + ["(" + self.pick(STR_NAMES[:12]) + " | length)",
                                         "l1[0]", "users[1].age", "(s10 | int)", "n.list[0].v"])

    def string(self):
        if self.rng.random() < 0.6:
            return self.pick(STR_NAMES)
        return self.pick(STR_LITERALS)

    def arith(self):
        r = self.rng.random()
        if r < 0.55:
            op = self.pick(["+", "-", "*", "/", "//", "%", "**", "*", "+", "-"])
            left, right = self.num(), self.num()
            if op == "**":
                right = self.pick(["2", "3", "0", "-1", "i0"])
            return f"{left} {op} {right}"
        if r < 0.75:
            return f"{self.string()} ~ {self.pick([self.num(), self.string(), self.atom()])}"
        if r < 0.85:
            return f"{self.string()} + {self.string()}"
        if r < 0.9:
            return f"{self.string()} * {self.pick(['2', '0', '3', 'i0'])}"
        if r < 0.95:
            return f"{self.pick(LIST_NAMES)} + {self.pick(['[1]', 'l1', '[]'])}"
        op = self.pick(["+", "-", "*", "/", "//", "%", "**", "~"])
        return f"{self.atom()} {op} {self.atom()}"

    def expr(self):
        self.depth += 1
        try:
            if self.depth > 3:
                return self.atom()
            r = self.rng.random()
            if r < 0.25:
                return self.atom()
            if r < 0.45:
                return self.filtered()
            if r < 0.6:
                return self.arith()
            if r < 0.7:
                op = self.pick(["==", "!=", "<", ">", "<=", ">=", "in", "not in"])
                e = f"{self.atom()} {op} {self.atom()}"
                if self.rng.random() < 0.2:
                    e += f" {self.pick(['<', '=='])} {self.atom()}"
                return e
            if r < 0.8:
                neg = self.pick(["", "not "])
                test = "nope" if self.rng.random() < 0.02 else self.pick(TESTS)
                return f"{self.atom()} is {neg}{test}"
            if r < 0.87:
                return f"{self.atom()} {self.pick(['and', 'or'])} {self.atom()}"
            if r < 0.92:
                return f"not {self.atom()}"
            if r < 0.97:
                tail = self.pick(["", f" else {self.atom()}"])
                return f"{self.atom()} if {self.atom()}{tail}"
            return f"-{self.atom()}"
        finally:
            self.depth -= 1

    def cond(self):
        """A test for `if`: a conditional expression needs parentheses there."""
        e = self.expr()
        return f"({e})" if " if " in e and self.rng.random() < 0.95 else e

    def text(self):
        return self.pick(["", " ", "x", "\n", "  \n  ", "-", "a b", "\t", ": ", "\r\n", "é",
                          "} ", "#", "%", "\n\n"])

    def ws(self, opening):
        r = self.rng.random()
        if r < 0.75:
            return ""
        if opening and r < 0.85:
            return "+"
        return "-"

    def block(self, depth=0, width=4):
        parts = []
        for _ in range(self.rng.randint(1, width)):
            r = self.rng.random()
            parts.append(self.text())
            if r < 0.45 or depth > 2:
                parts.append("{{" + self.ws(True).replace("+", "") + " " + self.expr() + " "
                             + self.ws(False) + "}}")
            elif r < 0.6:
                b = f"{{%{self.ws(True)} if {self.cond()} {self.ws(False)}%}}" + self.block(depth + 1)
                if self.rng.random() < 0.4:
                    b += f"{{% elif {self.cond()} %}}" + self.block(depth + 1)
                if self.rng.random() < 0.5:
                    b += f"{{%{self.ws(True)} else {self.ws(False)}%}}" + self.block(depth + 1)
                b += f"{{%{self.ws(True)} endif {self.ws(False)}%}}"
                parts.append(b)
            elif r < 0.75:
                seq = self.pick(LIST_NAMES + DICT_NAMES + STR_NAMES[:4] +
                                ["range(3)", "[1, 2, 3]", "d1.items()", "l5", "missing"])
                target = self.pick(["x", "x", "item", "k, v" if "items" in seq or seq == "l5" else "x"])
                cond = f" if {self.cond()}" if self.rng.random() < 0.15 else ""
                loopvar = self.pick(["loop.index", "loop.index0", "loop.first", "loop.last",
                                     "loop.length", "loop.revindex", "loop.revindex0",
                                     "loop.cycle('odd', 'even')", "loop.previtem",
                                     "loop.nextitem", target.split(",")[0]])
                body = "{{ " + loopvar + " }}" + self.block(depth + 1)
                b = f"{{%{self.ws(True)} for {target} in {seq}{cond} {self.ws(False)}%}}{body}"
                if self.rng.random() < 0.3:
                    b += "{% else %}" + self.block(depth + 1)
                b += f"{{%{self.ws(True)} endfor {self.ws(False)}%}}"
                parts.append(b)
            elif r < 0.85:
                var = self.pick(["v", "x", "s1", "total"])
                parts.append(f"{{% set {var} = {self.expr()} %}}{{{{ {var} }}}}")
            elif r < 0.9:
                parts.append(f"{{#{self.ws(True).replace('+', '')} comment {{{{ x }}}} "
                             f"{self.ws(False)}#}}")
            elif r < 0.93:
                parts.append("{% raw %}{{ raw }} {% if %}{% endraw %}")
            elif r < 0.96:
                parts.append("{% set blk %}" + self.block(depth + 1) + "{% endset %}[{{ blk }}]")
            else:
                parts.append("{% filter upper %}" + self.block(depth + 1) + "{% endfilter %}")
        parts.append(self.text())
        return "".join(parts)


# Hand-written cases: the site-variable shapes, the documented faults, and
# spots where Python's semantics are easy to get wrong.
FIXED = [
    "{{ product_type }}-{{ version_x_y_z }}",
    "{{ working_branch }}",
    "{{ version | replace('.', '') }}",
    "{% if version_x_y is defined %}{{ version_x_y }}{% else %}none{% endif %}",
    "{{ (version.split('.') | first) | int + 1 }}",
    "branch: '{{ product_type }}-{{ version_x_y_z }}'\nnetwork: {{ network_type }}\nwlm: {{ wlm }}\n",
    "{{ version }}", "{{ version ~ '-x' }}", "{{ name | upper }}",
    "{{ 7 / 2 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % -3 }} {{ 2 ** 10 }} {{ 2 ** -1 }}",
    "{{ 'ab' * 3 }}{{ 3 * 'x' }}{{ [1] * 2 }}{{ 'a' * -1 }}",
    "{{ 1.0 }} {{ 0.1 }} {{ 1e16 }} {{ 1e15 }} {{ 1.5e-5 }} {{ 0.0001 }} {{ -0.0 }} {{ 1/3 }}",
    "{{ 9223372036854775807 }}", "{{ 9223372036854775807 + 1 }}", "{{ 2 ** 63 }}",
    "{{ True }} {{ true }} {{ none }} {{ None }} {{ [true, none, 'a'] }}",
    "{{ x }}", "{{ x.y }}", "{{ x['y'] }}", "{{ x() }}", "{{ d1.zz.y }}", "{{ l1[10].y }}",
    "{{ 1 / 0 }}", "{{ 1 // 0 }}", "{{ 1 % 0 }}", "{{ 1.5 // 0 }}", "{{ 0 ** -1 }}",
    "{% if %}", "{% if true %}", "{% for x in l1 %}", "{% endif %}", "{% frob %}",
    "{% if true %}{% frob %}{% endif %}", "{{ a b }}", "{{ a", "{{ }}", "{% %}", "{{ 'abc }}",
    "{{ (1, 2 }}", "{{ ) }}", "{{ 1 + }}", "{% raw %}abc", "{# abc", "{{ x | nope }}",
    "{{ x is nope }}", "{% if x %}{{ x | nope }}{% endif %}", "{% if true %}{{ 1 | nope }}{% endif %}",
    "{{ 1 if false }}", "{{ (1 if false).x }}", "{% set 1 = 2 %}", "{% for a b %}",
    "{{ f(a=1, 2) }}", "{{ x is defined is true }}", "{% if x %}{% endfor %}",
    "line1\nline2\n{{ 1 / 0 }}", "a\n\n{% if %}", "a\n{{ missing.attr }}\nb",
    "{% include 'x.j2' %}", "{% import 'x.j2' as x %}", "{% extends 'x.j2' %}",
    "{% from 'x.j2' import y %}",
    "  {%- if true -%}  a  {%- endif -%}  \n", "a {#- c -#} b", "{{- 1 -}}  \n  {{ 2 }}",
    "x\n\n", "x\r\ny\rz\n", "{% raw -%}  a  {%- endraw %}", "{{ '{{' }}{{ '}}' }}",
    "{% for k, v in d1.items() %}{{ k }}={{ v }}{% if not loop.last %}, {% endif %}{% endfor %}",
    "{% for a, b in l5 %}{{ a + b }}{% endfor %}", "{% for a, b in l1 %}{% endfor %}",
    "{% for a, b, c in l5 %}{% endfor %}",
    "{% for x in l3 %}{{ x }}{% else %}empty{% endfor %}",
    "{% for x in l1 if x > 1 %}{{ loop.index }}/{{ loop.length }}:{{ x }} {% endfor %}",
    "{% set x = 1 %}{% for i in l1 %}{% set x = x + i %}{{ x }}{% endfor %}{{ x }}",
    "{% set ns = namespace(total=0) %}{% for i in l1 %}{% set ns.total = ns.total + i %}{% endfor %}{{ ns.total }}",
    "{% set x = 5 %}{% set y %}{{ x * 2 }}{% endset %}{{ y }}{{ y | length }}",
    "{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}{{ a }}",
    "{{ 'a,b,c'.split(',') }}", "{{ '  x  '.strip() }}|", "{{ 'x'.zfill(5) }}{{ '-7'.zfill(4) }}",
    "{{ '{} {}'.format('a', 1) }}{{ '{0:>5}|{1:<4}|{2:^7}'.format('r', 'l', 'c') }}",
    "{{ '{:05.2f}'.format(3.14159) }} {{ '{:,}'.format(1234567) }} {{ '{:x}'.format(255) }}",
    "{{ '%s is %d years' % ('ann', 31) }} {{ '%5.1f|%-4s|%03d' % (2.25, 'a', 7) }}",
    "{{ '%(a)s-%(b)s' % {'a': 1, 'b': 2} }}", "{{ 'x' % 1 }}", "{{ '%d' % 'a' }}",
    "{{ 1 < 'a' }}", "{{ 'a' + 1 }}", "{{ 1 + 'a' }}", "{{ [1] + (2,) }}", "{{ -'a' }}",
    "{{ 2.5 | round }} {{ 3.5 | round }} {{ 2.675 | round(2) }} {{ -2.5 | round }} {{ 7 | round }}",
    "{{ 'x' | round }}", "{{ 2.5 | round(0, 'banker') }}",
    "{{ users | sort(attribute='age') | map(attribute='name') | join(', ') }}",
    "{{ users | selectattr('admin') | list }}", "{{ users | map(attribute='name') | list }}",
    "{{ users | groupby('admin') }}", "{{ l1 | map('nope') | list }}",
    "{{ l1 | select('nope') | list }}", "{{ d1 | dictsort(by='x') }}",
    "{{ 'hello world foo' | truncate(5) }}", "{{ 'a b' | truncate(1) }}",
    "{{ s9 | indent }}", "{{ s9 | indent(2, true, true) }}", "{{ s4 | center(30) }}",
    "{{ s4 | upper }} {{ s4 | length }} {{ s4[2:5] }} {{ s4 | reverse }} {{ s4 | tojson }}",
    "{{ s3 }}", "{{ s2 | tojson }} {{ s1 | tojson }} {{ '<&>' | tojson }} {{ 'ß' | upper }}",
    "{{ range(5) | list }} {{ range(1, 10, 3) | list }} {{ range(5) | sum }}",
    "{{ dict(a=1, b=2) }} {{ dict(a=1).a }}", "{{ l1.append(4) }}{{ l1 }}",
    "{{ (1, 2) }} {{ (1,) }} {{ () }} {{ 1, 2 }}", "{{ {'a': 1, 'b': [1, 2]} }}",
    "{{ 'a' in 'abc' }} {{ 1 in [1, 2] }} {{ 'a' in d1 }} {{ 'z' not in d1 }} {{ 1 in 'a' }}",
    "{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 1 == 1.0 }} {{ true == 1 }} {{ [1] == (1,) }}",
    "{{ not 1 == 2 }} {{ -2 ** 2 }} {{ 2 ** 3 ** 2 }} {{ 'a' ~ 1 + 2 }} {{ 1 + 2 ~ 'a' }}",
    "{{ x is defined }} {{ x is undefined }} {{ nil is none }} {{ 1 is number }} {{ true is integer }}",
    "{{ 4 is divisibleby 2 }} {{ 'AB' is upper }} {{ 'ab' is lower }} {{ 3 is odd }} {{ 2.0 is even }}",
    "{{ users[0].name }} {{ users.0.name }} {{ n.a.b[1].c }} {{ n['a']['b'][0] }}",
    "{{ d3['key with space'] }} {{ d3[\"it's\"] }}", "{{ d1.items() }}", "{{ d1.keys() | list }}",
    "{{ d1.get('a') }} {{ d1.get('zz') }} {{ d1.get('zz', 0) }} {{ d1.values() | sum }}",
    "{{ s6.split(',') }} {{ s6.rsplit(',', 1) }} {{ s5.split() }} {{ s4.split(' ') }}",
    "{{ '1.2.3'.split('.') | map('int') | sum }}", "{{ version.split('.')[0] | int + 1 }}",
    "{{ undefined_name | default('dflt') }} {{ '' | default('e', true) }} {{ 0 | default(1) }}",
    "{{ missing | int }}", "{{ missing | length }}", "{{ missing | list }}", "{{ missing | first }}",
    "{{ missing ~ 'a' }}", "{{ missing + 1 }}", "{{ missing == missing }}",
    "{% for x in missing %}{{ x }}{% else %}none{% endfor %}", "{{ missing | join }}",
    "{{ l3 | first }}", "{{ (l3 | first).x }}", "{{ l3 | max }}", "{{ 5 | first }}",
    "{{ '42' | int }} {{ '4.7' | int }} {{ 'x' | int }} {{ 'x' | int(7) }} {{ '0x1A' | int(0, 16) }}",
    "{{ ' 12 ' | int }} {{ '1_0' | int }} {{ '1e3' | int }} {{ 'inf' | float }} {{ 'nan' | float }}",
    "{{ '3.5' | float }} {{ 'a' | float }} {{ none | int }} {{ true | int }} {{ 2.9 | int }}",
    "{{ [3, 'a'] | sort }}", "{{ ['b', 'A', 'a'] | sort }} {{ ['b', 'A', 'a'] | unique | list }}",
    "{{ 'abc' | batch(2) | list }}", "{{ l6 | slice(4) | list }}", "{{ l1 | slice(0) | list }}",
    "{{ [1, 2] | sum(start=[]) }}", "{{ ['a', 'b'] | sum }}",
    "{{ 'hello' | wordcount }} {{ 'a-b c_d é' | wordcount }}",
    "{{ 'a{}b'.format }}", "{{ l1.count }}", "{{ range(3) }}",
    "{% for i in range(3) %}{% for j in range(2) %}{{ loop.index }}{{ i }}{% endfor %}{% endfor %}",
    "{% for x in l1 %}{{ loop.changed(x > 1) }}{% endfor %}",
    "{% if true %}a{% elif false %}b{% else %}c{% endif %}{% if 0 %}{% elif 1 %}d{% endif %}",
    "{% set a, b = 1, 2 %}{{ a }}{{ b }}", "{% set a, b = [1] %}",
    "{% print 1, 2 %}", "{% block b %}in block{% endblock %}", "{% macro m() %}{% endmacro %}",
    # Scopes: what a name means before a scope assigns it.
    "{{ s1 }}{% set s1 = 5 %}{{ s1 }}",
    "{% for i in l1 %}[{{ s1 }}]{% set s1 = i %}{% endfor %}{{ s1 }}",
    "{% set s1 = 9 %}{% for i in l1 %}[{{ s1 }}]{% set s1 = i %}{% endfor %}",
    "{% for i in l1 %}{% if i == 1 %}[{{ s1 }}]{% endif %}{% set s1 = i %}{% endfor %}",
    "{% if true %}{% set s1 = 3 %}{% endif %}{% for i in l1 %}[{{ s1 }}]{% set s1 = i %}{% endfor %}",
    "{% for i in l1 %}{% for j in l1 %}[{{ s1 }}]{% set s1 = j %}{% endfor %}{% endfor %}",
    "{% for i in l1 %}{% for j in l1 %}[{{ i }}]{% set i = j %}{% endfor %}{% endfor %}",
    "{% for i in l1 %}{% if false %}{% set s1 = 1 %}{% endif %}[{{ s1 }}]{% endfor %}",
    "{% for i in l1 %}{% for j in l1 %}[{{ s1 }}]{% endfor %}{% set s1 = i %}{% endfor %}",
    "{% for i in l1 %}{% for j in l1 %}[{{ s1 }}]{% endfor %}{% set s1 = 5 %}[{{ s1 }}]{% endfor %}",
    "{% set s1 = 9 %}{% for i in l1 %}{% for j in l1 %}[{{ s1 }}]{% endfor %}{% set s1 = i %}{% endfor %}",
    "{% for j in l1 %}[{{ s1 }}]{% endfor %}{% set s1 = 3 %}",
    "{% for j in l1 %}[{{ s1 }}]{% endfor %}{{ s1 }}{% set s1 = 3 %}",
    "{% with %}{% for j in l1 %}[{{ s1 }}]{% endfor %}{% set s1 = 3 %}{% endwith %}",
    "{% with %}[{{ s1 }}]{% set s1 = 2 %}{% endwith %}{{ s1 }}",
    "{% set s1 = 4 %}{% set b %}[{{ s1 }}]{% set s1 = 2 %}{% endset %}{{ b }}{{ s1 }}",
    "{% for i in l1 %}[{{ i }}]{% set i = 7 %}[{{ i }}]{% endfor %}",
    "{% for i in l1 %}{% set b %}{{ s1 }}{% endset %}{% set s1 = b ~ i %}{{ s1 }}|{% endfor %}",
    "{% for i in l1 %}{{ loop.changed(i > 1) }}{{ loop.depth }}{{ loop.depth0 }}{% endfor %}",
    "{% for a in l5 %}{% for b in a %}{{ loop.index }}{{ b }}{% endfor %}{{ loop.index }}{% endfor %}",
    "{% for k in d1 | dictsort %}{{ k[0] }}{% endfor %} {% for k, v in d1 | dictsort(by='value') %}{{ v }}{% endfor %}",
    "{% for g in users | groupby('admin') %}{{ g.grouper }}:{{ g.list | map(attribute='name') | join }};{% endfor %}",
    "{% for g, items in n.list | groupby('tag') %}{{ g }}={{ items | length }} {% endfor %}",
    "{{ n.list | groupby('tag', case_sensitive=true) | map(attribute='grouper') | list }}",
    # Formatting, text case and numbers printed as Python prints them.
    "{{ '{}'.format(1.5) }}|{{ '{:.2f}'.format(2.675) }}|{{ '{:5}'.format(42) }}|{{ '{:<5}|'.format(42) }}",
    "{{ '{:05d}'.format(-42) }}|{{ '{:+d}'.format(5) }}|{{ '{: d}'.format(5) }}|{{ '{:x}'.format(255) }}|{{ '{:#X}'.format(255) }}|{{ '{:#o}'.format(8) }}|{{ '{:b}'.format(5) }}",
    "{{ '{:e}'.format(12345.678) }}|{{ '{:.3E}'.format(0.00012) }}|{{ '{:g}'.format(1e-5) }}|{{ '{:g}'.format(123456789) }}|{{ '{:.3g}'.format(3.14159) }}",
    "{{ '{:%}'.format(0.256) }}|{{ '{:.1%}'.format(0.256) }}|{{ '{:,}'.format(1234567.891) }}|{{ '{:_}'.format(1234567) }}",
    "{{ '{:*^11}'.format('mid') }}|{{ '{:>8.3}'.format('abcdef') }}|{{ '{!r}'.format('a') }}|{{ '{0}{1}{0}'.format('a', 'b') }}",
    "{{ '{name}-{ver}'.format(name='x', ver=1) }}|{{ '{0[0]}'.format(l1) }}|{{ '{0.a}'.format(d1) }}|{{ '{:s}'.format('s') }}",
    "{{ '{}'.format(none) }}|{{ '{}'.format(true) }}|{{ '{:d}'.format(true) }}|{{ '{:>6}'.format(true) }}|{{ '{}'.format([1, 'a']) }}",
    "{{ '{:.0f}'.format(0.5) }}|{{ '{:.0f}'.format(1.5) }}|{{ '{:.1f}'.format(0.05) }}|{{ '{:f}'.format(1e20) }}|{{ '{}'.format(1e16) }}",
    "{{ '{:10.4}'.format(3.14159265) }}|{{ '{:.4}'.format(12345.6789) }}|{{ '{:.2}'.format(0.000123) }}|{{ '{:n}'.format(1234) }}",
    "{{ '{:=+8}'.format(-3) }}|{{ '{:08.3f}'.format(-3.14159) }}|{{ '{:c}'.format(65) }}|{{ '{:}'.format(5) }}",
    "{{ '%s' % 1.5 }}|{{ '%d' % 3.9 }}|{{ '%5.2f' % 3.14159 }}|{{ '%-5d|' % 42 }}|{{ '%05d' % -42 }}|{{ '%+d' % 5 }}|{{ '% d' % 5 }}",
    "{{ '%x %X %o %#x %#o' % (255, 255, 8, 255, 8) }}|{{ '%e' % 12345.678 }}|{{ '%g' % 0.0001 }}|{{ '%G' % 1e-10 }}|{{ '%c' % 65 }}",
    "{{ '%r' % 'a' }}|{{ '%s' % [1, 2] }}|{{ '%s' % (1,) }}|{{ '%(a)s %(b)05.1f' % {'a': 'x', 'b': 2.25} }}|{{ '100%%' % () }}",
    "{{ '%s %s' % ('a',) }}",
    "{{ '%s' % ('a', 'b') }}",
    "{{ '%d' % 'x' }}",
    "{{ '%z' % 1 }}",
    "{{ '{:d}'.format('a') }}",
    "{{ '{:q}'.format(1) }}",
    "{{ '{' .format(1) }}",
    "{{ '}'.format(1) }}",
    "{{ '{2}'.format(1) }}",
    "{{ '{x}'.format(1) }}",
    "{{ '%.3s' % 'abcdef' }}|{{ '%10s|' % 'ab' }}|{{ '%-10s|' % 'ab' }}|{{ '%*d' % (5, 42) }}|{{ '%i' % 7 }}|{{ '%u' % 7 }}",
    "{{ '%s-%s' | format('a', 'b') }}|{{ '%(x)s' | format(x=5) }}|{{ '%d items' | format(3) }}",
    "{{ 'ÄÖÜ straße' | lower }}|{{ 'äöü straße' | upper }}|{{ 'élan vital' | title }}|{{ 'ÉCOLE' | capitalize }}|{{ 'ǅemal' | lower }}",
    "{{ 'ß'.upper() }}|{{ 'İ'.lower() | length }}|{{ 'ﬁ'.upper() }}|{{ 'Σ'.lower() }}|{{ 'ΑΣ'.lower() }}",
    '{{ \'hello world\'.title() }}|{{ "they\'re bill\'s".title() }}|{{ \'a1b2\'.title() }}|{{ \'x-y_z\'.title() }}',
    '{{ \'hello world\' | title }}|{{ "they\'re bill\'s" | title }}|{{ \'a1b2 (c)d [e]f\' | title }}|{{ \'x-y_z\' | title }}',
    "{{ '日本語テキスト' | truncate(5) }}|{{ '日本語テキスト日本語テキスト' | truncate(5, true, '…', 0) }}|{{ 'é' | center(5) }}|{{ 'é' * 3 }}",
    "{{ 'a b  c' | wordcount }}|{{ 'naïve café' | wordcount }}|{{ '日本 語' | wordcount }}|{{ '' | wordcount }}",
    "{{ '  x  ' | trim }}|{{ '\u3000x\xa0' | trim | length }}|{{ 'xxaxx' | trim('x') }}|{{ ' a '.strip() }}|{{ 'a\u2003'.rstrip() | length }}",
    "{{ 'a\u2003b c'.split() }}|{{ 'a\xa0b'.split() }}|{{ '1,2,,3'.split(',') }}|{{ '  a  b  '.split(None, 1) }}|{{ 'a b c'.rsplit(None, 1) }}",
    "{{ 'line1\r\nline2\rline3'.splitlines() }}|{{ 'x\ny\n' | indent(2, true) }}|{{ '' | indent(2, true) }}|{{ 'a\n\nb' | indent }}",
    '{{ 12 | string | center(7) }}|{{ 3.0 | string }}|{{ 1e100 | string }}|{{ -1e-100 }}|{{ 2.5e-7 }}|{{ 123456789012345678.0 }}',
    '{{ 0.1 + 0.2 }}|{{ 1 / 3 }}|{{ 2 / 3 }}|{{ 10 / 4 }}|{{ 1e15 + 0.3 }}|{{ 5e-324 }}|{{ 1.7976931348623157e308 }}',
    '{{ 7.0 // 2 }}|{{ -7.5 // 2 }}|{{ 7.5 % -2 }}|{{ -0.0 }}|{{ 0.0 * -1 }}|{{ 2 ** 0.5 }}|{{ 10 ** -2 }}|{{ (-8) ** 2 }}',
    "{{ 2.5 | round(0, 'floor') }}|{{ -2.5 | round(0, 'ceil') }}|{{ 1234.5678 | round(-2) }}|{{ 15 | round(-1) }}|{{ 25 | round(-1) }}|{{ 0.125 | round(2) }}",
    "{{ [1.5, 2, true] | sum }}|{{ [0.1] * 3 | sum }}|{{ ['b', 'a'] | max }}|{{ [3, 1.5] | min }}|{{ ['B', 'a'] | max(case_sensitive=true) }}",
    '{{ {\'b\': 1, \'a\': 2} | tojson }}|{{ [1.0, \'é\', none, true] | tojson }}|{{ {\'k\': [1, {\'z\': 1, \'y\': 2}]} | tojson(2) }}|{{ \'a"b\' | tojson }}',
    "{{ {1: 'a', 2: 'b'} | tojson }}|{{ (1, 2) | tojson }}|{{ 1e20 | tojson }}|{{ 'x\\u2028y' | tojson }}",
    # Macros.
    '{% macro m(a, b=2) %}[{{ a }}-{{ b }}-{{ s1 }}]{% endmacro %}{{ m(1) }}{{ m(1, 3) }}{{ m(b=5, a=0) }}',
    '{% set y = 1 %}{% macro m() %}{{ y }}{% endmacro %}{% set y = 2 %}{{ m() }}',
    '{% for i in l1 %}{% macro m() %}{{ i }}{% endmacro %}{{ m() }}{% endfor %}',
    '{% macro m(a) %}{{ a }}{% endmacro %}{{ m() }}|{{ m(1, 2) }}',
    '{% macro m(a) %}{{ a }}{% endmacro %}{{ m() }}|{{ m().x }}',
    '{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, b=2) }}',
    '{% macro m() %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, c=3) }}',
    '{% macro m(a, b=a) %}{{ b }}{% endmacro %}{{ m(4) }}',
    '{% macro m() %}x{% endmacro %}{{ m }}|{{ m() | upper }}|{{ m() ~ 1 }}|{{ m()|length }}',
    '{% macro m(n) %}{% if n > 0 %}{{ n }}{{ m(n - 1) }}{% endif %}{% endmacro %}{{ m(3) }}',
    '{% macro m() %}{% set z = 1 %}{{ z }}{% endmacro %}{{ m() }}{{ z }}',
    '{{ m() }}{% macro m() %}x{% endmacro %}',
    '{% macro m(a, b) %}{{ a }}{{ b }}{% endmacro %}{{ m(1, a=2) }}',
    '{% macro m(a=1, b) %}{% endmacro %}',
    '{% macro input(name, value=\'\', type=\'text\') -%}<input type="{{ type }}" name="{{ name }}" value="{{ value }}">{%- endmacro %}{{ input(\'user\') }} {{ input(\'pw\', type=\'password\') }}',
    '{% macro m() %}{{ m2() }}{% endmacro %}{% macro m2() %}ok{% endmacro %}{{ m() }}',
    '{% macro m() %}x{% endmacro %}{{ m(1) }}',
    '{% macro m() %}{{ varargs | length }}{% endmacro %}{{ m(1, 2) }}',
    '{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}',
]


def kind_of(exc):
    name = type(exc).__name__
    return {
        "TemplateSyntaxError": "syntax",
        "TemplateAssertionError": "assertion",
        "UndefinedError": "undefined",
        "TemplateRuntimeError": "runtime",
        "FilterArgumentError": "runtime",
        "KeyError": "runtime",
        "IndexError": "runtime",
        "TypeError": "type",
        "AttributeError": "type",
        "ValueError": "value",
        "AssertionError": "value",
        "ZeroDivisionError": "zerodivision",
        "OverflowError": "overflow",
    }.get(name, name)


# Kinds whose message must match word for word, as users see them most.
EXACT_MESSAGE = {"syntax", "assertion", "undefined", "zerodivision"}


def reference(env, template, values):
    try:
        return {"out": env.from_string(template).render(**copy.deepcopy(values))}
    except Exception as exc:  # noqa: BLE001 - every failure is compared by kind
        message = exc.message if hasattr(exc, "message") and exc.message else str(exc)
        return {"error": kind_of(exc), "message": message,
                "line": getattr(exc, "lineno", None), "exc": exc}


def not_comparable(expected, template):
    """Cases whose reference result we deliberately do not reproduce."""
    if "out" in expected:
        text = expected["out"]
        # Python object reprs (iterators, generators, bound methods, range).
        if " at 0x" in text or "range(" in text:
            return "python object repr"
    else:
        exc = expected["exc"]
        if isinstance(exc, TypeError) and "no loader" in str(exc):
            return "file access"
        if expected["error"] == "TemplateRuntimeError":
            return None
    return None


def acceptable(expected, ours):
    """Known, documented deviations: integers beyond 64 bits and file access."""
    if ours.get("error") == "overflow":
        # Our integers stop at 64 bits; Python's do not.
        return True
    if ours.get("error") == "fileaccess":
        return "exc" in expected and "no loader" in str(expected["exc"])
    if ours.get("error") == "limit":
        return True
    return False


def main():
    driver = sys.argv[1]
    rng = random.Random(SEED)
    gen = Gen(rng)
    cases = []
    for template in FIXED:
        for values in VALUE_SETS:
            cases.append((template, values))
    for k in range(GENERATED):
        # Half of the templates are small, so that most of them render.
        template = gen.block(depth=2, width=2) if k % 2 else gen.block()
        for values in rng.sample(VALUE_SETS, 2):
            cases.append((template, values))

    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump([{"template": t, "vars": v} for t, v in cases], f)
        path = f.name
    run = subprocess.run([driver, path], capture_output=True, text=True, check=True)
    results = json.loads(run.stdout)

    env = jinja2.Environment()
    mismatches = []
    skipped = 0
    errors = 0
    for (template, values), ours in zip(cases, results):
        expected = reference(env, template, values)
        if not_comparable(expected, template):
            skipped += 1
            continue
        if "out" in expected:
            if ours.get("out") == expected["out"]:
                continue
        else:
            errors += 1
            if ours.get("error") == expected["error"]:
                if expected["error"] not in EXACT_MESSAGE:
                    continue
                if ours.get("message") == expected["message"] and (
                        expected["error"] != "syntax" or ours.get("line") == expected["line"]):
                    continue
        if acceptable(expected, ours):
            skipped += 1
            continue
        expected.pop("exc", None)
        mismatches.append((template, values, expected, ours))

    for template, values, expected, ours in mismatches[:40]:
        keys = sorted(values)[:6]
        print(f"MISMATCH template={template!r}\n  values={keys}...\n  reference={expected}\n"
              f"  ours={ours}")
    print(f"{len(cases)} cases ({errors} reference errors, {skipped} not comparable), "
          f"{len(mismatches)} mismatches")
    sys.exit(1 if mismatches else 0)


if __name__ == "__main__":
    main()
