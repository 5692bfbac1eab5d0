#!/usr/bin/env python3
"""Writes a large evidence document for the canonical-form benchmark.

    make_evidence.py OUT --megabytes 100 [--nonce N] [--dense]

A list of records with members out of order, nesting several levels deep,
escapes (quotes, backslashes, control characters, \\u escapes, surrogate
pairs), non-ASCII text (Latin, CJK, emoji), HTML-sensitive characters and
many numbers (integers, decimals, exponents, negative zero). Deterministic:
the same arguments give the same bytes.

With --dense, a denser list of short records: a value or key every 5 bytes or
so, numbers of every form (integers, decimals with and without trailing
zeros, exponents in both cases, negative zero, long and huge integers, values
near the ends of the range), short texts with escapes and non-ASCII letters,
members out of order and repeated (the last one counts).
"""

import argparse
import random

WORDS = ["sensor", "gauge", "firmware", "kernel", "boot", "policy", "tenant", "zone", "rack", "probe"]
TEXTS = [
    'plain ascii text of moderate length for a measurement label',
    'caf\u00e9 \u00fcn\u00efc\u00f6d\u00e9 r\u00e9sum\u00e9 na\u00efve',
    '\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8 \u4e2d\u6587 \ud55c\uad6d\uc5b4',
    'emoji \U0001F600 \U0001F680 and a line separator \u2028 here',
    '<b>bold</b> & "quoted" \\ backslash',
]
ESCAPED = [
    r'line\nbreak\ttab \u0001 control \"quoted\" back\\slash \/ solidus',
    r'\u00e9\u00e8 escaped latin \ud83d\ude00 surrogate pair \u2029',
    r'\u003cscript\u003e \u0026 \b\f\r',
]
NUMBERS = ["0", "-0", "1", "42", "-17", "3.14159", "-0.001", "1e-7", "6.02214076e23", "1.5E+10", "123456789012",
           "0.1", "2.5e-3", "-1.7976931348623157e308", "9007199254740993", "100.000", "1E2"]


def record(rng, i):
    nums = ", ".join(rng.choice(NUMBERS) if k % 3 else str(rng.randint(-10**6, 10**6)) + "." + str(rng.randint(0, 999))
                     for k in range(12))
    text = rng.choice(TEXTS).replace("\\", "\\\\").replace('"', '\\"').replace("\u2028", "\\u2028")
    return (
        '{"zeta_id":%d,"name":"%s-%d","label":"%s","escaped":"%s","measurements":[%s],'
        '"flags":{"on":true,"off":false,"none":null},'
        '"nested":{"level1":{"level2":{"level3":[%d,[%s,[%d,{"deep":"%s"}]]]}}},'
        '"Beta":%d,"alpha":"%s","scores":{"m":%s,"b":%s,"x":%s,"a":%s}}'
        % (i, rng.choice(WORDS), i, text, rng.choice(ESCAPED), nums, i, rng.choice(NUMBERS), -i, rng.choice(WORDS),
           rng.randint(0, 10**9), rng.choice(WORDS) * 3, rng.choice(NUMBERS), rng.choice(NUMBERS),
           rng.choice(NUMBERS), rng.choice(NUMBERS)))


DENSE_NUMBERS = ["0", "-0", "7", "-3", "12", "255", "1.5", "2.50", "0.1", "-0.25", "1e3", "1E-3", "2.5e-7", "1e21",
                 "6.02e23", "100.0", "0.000001", "4503599627370497", "123456789012345678", "1.7976931348623157e308",
                 "5e-324", "-9.75", "3.0e2", "0.5E+1"]
DENSE_TEXTS = ["a", "\\u00e9t\\u00e9", "\u00fc", "\u65e5\u672c", "x<y", "\\n", "\\\"q\\\"", "\\/", "ok", "\\ud83d\\ude00", "\U0001F600",
               "a&b", "tab\\t", "\u00c5ngstr\u00f6m"]


def dense_record(rng, i):
    nums = ",".join(rng.choice(DENSE_NUMBERS) for _ in range(6))
    return ('{"v":[%s],"n":"%s","id":%d,"n":"%s","x":%s,"d":{"q":%s,"b":%s,"a":"%s"},"\u00e9":%s,"c":[%s,%s]}'
            % (nums, rng.choice(DENSE_TEXTS), i, rng.choice(DENSE_TEXTS), rng.choice(DENSE_NUMBERS),
               rng.choice(DENSE_NUMBERS), rng.choice(["true", "false", "null"]), rng.choice(DENSE_TEXTS),
               rng.choice(DENSE_NUMBERS), rng.choice(DENSE_NUMBERS), rng.choice(DENSE_NUMBERS)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--megabytes", type=float, default=100)
    parser.add_argument("--nonce", default="bench-canonical-nonce")
    parser.add_argument("--dense", action="store_true", help="the denser list of short records")
    args = parser.parse_args()
    rng = random.Random(7)
    target = int(args.megabytes * 1_000_000)
    head = '{"nonce":"%s","iat":1767225600,"claims":{"records":[' % args.nonce
    tail = ']},"ueid":"AQIDBAUGBwgJ"}'
    parts = [head]
    size = len(head.encode()) + len(tail)
    i = 0
    while size < target:
        r = dense_record(rng, i) if args.dense else record(rng, i)
        if i:
            r = "," + r
        parts.append(r)
        size += len(r.encode())
        i += 1
    parts.append(tail)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("".join(parts))


if __name__ == "__main__":
    main()
