#!/usr/bin/env python3
"""Writes src/text/unicode_names_table.cpp: the Unicode character names behind
text/unicode_names.h, as the running Python's `\\N{...}` escape knows them.

    python3 scripts/gen_unicode_names.py > src/text/unicode_names_table.cpp

Names come from unicodedata. The two algorithmic families (CJK UNIFIED IDEOGRAPH-XXXX and
the Hangul syllables) are computed at lookup time, so only their ranges and the Hangul jamo
short names are stored. Name aliases (NULL, BOM, LATIN CAPITAL LETTER GHA...) cannot be listed
through unicodedata; the candidates are read from Perl's copy of the Unicode name list and each is
kept only if Python's own lookup accepts it as a single character.

The other names are split at spaces into words. A word dictionary is stored once, most frequent
words first, and each name is a string of word codes in a printable alphabet (no quote, backslash
or question mark, so the data is a plain string literal). Frequent words take one symbol, others
two or three. A name that ends in "-" and its own code point in hex (CJK COMPATIBILITY
IDEOGRAPH-F900, NUSHU CHARACTER-1B170...) stores that suffix as one symbol. Names follow one
another in code point order; a name whose code point is not one more than the previous name's is
preceded by a jump symbol and the code point in four symbols.
"""
import collections
import sys
import unicodedata

PERL_NAMES = "/usr/share/perl/5.36.0/unicore/Name.pl"

ALPHABET = "".join(chr(c) for c in range(0x20, 0x7F) if chr(c) not in "\"\\?")
BASE = len(ALPHABET)  # 92
END, HEX, JUMP = 0, 1, 2
ONE = 40  # words with a one-symbol code
TWO = 45  # lead symbols of two-symbol codes
THREE = BASE - 3 - ONE - TWO  # lead symbols of three-symbol codes

HANGUL_BASE, HANGUL_COUNT = 0xAC00, 11172
JAMO_L = "G GG N D DD R M B BB S SS . J JJ C K T P H".split()
JAMO_V = "A AE YA YAE EO E YEO YE O WA WAE OE YO U WEO WE WI YU EU YI I".split()
JAMO_T = ". G GG GS N NJ NH D L LG LM LB LS LT LP LH M B BS S SS NG J C K T P H".split()
CJK_PREFIX = "CJK UNIFIED IDEOGRAPH-"


def word_code(index):
    if index < ONE:
        return ALPHABET[3 + index]
    index -= ONE
    if index < TWO * BASE:
        return ALPHABET[3 + ONE + index // BASE] + ALPHABET[index % BASE]
    index -= TWO * BASE
    lead, rest = divmod(index, BASE * BASE)
    assert lead < THREE, "too many words"
    return ALPHABET[3 + ONE + TWO + lead] + ALPHABET[rest // BASE] + ALPHABET[rest % BASE]


def aliases(known):
    """(name, code point) of the aliases Python's lookup accepts."""
    out = []
    try:
        lines = open(PERL_NAMES, encoding="utf-8").read().split("\n")
    except OSError:
        sys.exit(f"{PERL_NAMES} is needed for the name aliases")
    for k in range(len(lines) - 1):
        code, name = lines[k], lines[k + 1]
        if len(code) != 5 or not all(c in "0123456789ABCDEF" for c in code) or not name:
            continue
        if name in known:
            continue
        try:
            ch = unicodedata.lookup(name)
        except KeyError:
            continue
        if len(ch) == 1 and ord(ch) == int(code, 16) and unicodedata.name(ch, None) != name:
            out.append((ord(ch), name))
    return sorted(set(out))


def main():
    names = []  # (code point, name) in code point order
    cjk = []  # ranges of CJK UNIFIED IDEOGRAPH-XXXX
    for cp in range(0x110000):
        name = unicodedata.name(chr(cp), None)
        if name is None:
            continue
        if name.startswith(CJK_PREFIX):
            assert name == CJK_PREFIX + "%04X" % cp
            if cjk and cjk[-1][1] == cp - 1:
                cjk[-1][1] = cp
            else:
                cjk.append([cp, cp])
            continue
        if HANGUL_BASE <= cp < HANGUL_BASE + HANGUL_COUNT:
            s = cp - HANGUL_BASE
            l, v, t = s // (21 * 28), s // 28 % 21, s % 28
            jamo = [JAMO_L[l], JAMO_V[v], JAMO_T[t]]
            assert name == "HANGUL SYLLABLE " + "".join(j.strip(".") for j in jamo)
            continue
        names.append((cp, name))
    known = {n for _, n in names}
    alias_list = aliases(known)

    def split(cp, name):
        suffix = "-%04X" % cp
        hexed = name.endswith(suffix)
        if hexed:
            name = name[: -len(suffix)]
        return name.split(" "), hexed

    counts = collections.Counter()
    for cp, name in names + alias_list:
        counts.update(split(cp, name)[0])
    words = [w for w, _ in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))]
    index = {w: k for k, w in enumerate(words)}

    def encode(entries):
        out = []
        prev = -2
        for cp, name in entries:
            if cp != prev + 1:
                out.append(ALPHABET[JUMP])
                out.append("".join(ALPHABET[cp // BASE**k % BASE] for k in (3, 2, 1, 0)))
            ws, hexed = split(cp, name)
            out.extend(word_code(index[w]) for w in ws)
            if hexed:
                out.append(ALPHABET[HEX])
            out.append(ALPHABET[END])
            prev = cp
        return "".join(out)

    def literal(text, width=96):
        return "\n".join(
            '    "' + text[k : k + width] + '"' for k in range(0, len(text), width)
        ) or '    ""'

    w = sys.stdout.write
    w(
        "// Generated by scripts/gen_unicode_names.py from Python %s (Unicode %s); do not edit.\n"
        % (sys.version.split()[0], unicodedata.unidata_version)
    )
    w("// Regenerate with: python3 scripts/gen_unicode_names.py > src/text/unicode_names_table.cpp\n")
    w("// clang-format off\n")
    w('#include "text/unicode_names_table.h"\n\n')
    w("namespace quenlo::text::names_table {\n\n")
    w("const char alphabet[] = \"%s\";\n" % ALPHABET)
    w("const unsigned one_symbol_words = %d;\n" % ONE)
    w("const unsigned two_symbol_leads = %d;\n\n" % TWO)
    w("// The words, most frequent first, each followed by a space.\n")
    w("const char words[] =\n%s;\n" % literal("".join(x + " " for x in words)))
    w("const std::size_t word_count = %d;\n\n" % len(words))
    w("const char names[] =\n%s;\n\n" % literal(encode(names)))
    w("const char aliases[] =\n%s;\n\n" % literal(encode(alias_list)))
    w("const Range cjk_unified[] = {\n")
    for a, b in cjk:
        w("    {0x%X, 0x%X},\n" % (a, b))
    w("};\n")
    w("const std::size_t cjk_unified_count = %d;\n\n" % len(cjk))
    for label, jamo in (("jamo_l", JAMO_L), ("jamo_v", JAMO_V), ("jamo_t", JAMO_T)):
        w("const char* const %s[] = {%s};\n" % (label, ", ".join('"%s"' % j.strip(".") for j in jamo)))
    w("\n} // namespace quenlo::text::names_table\n")


if __name__ == "__main__":
    main()
