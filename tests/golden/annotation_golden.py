"""Golden values of the annotation text and hash, computed independently of the C++ code.

Float text: numpy's Dragon4 gives the shortest round-trip digits of each float32 (the C++ code uses
std::to_chars), laid out with fixed notation for decimal exponents -4..15 and exponent notation
otherwise.  Hash: the tag-by-tag combination of the byte-range hash of the name with the bit patterns
of the value (-0.0 read as 0.0).  Run with the project venv:
    .venv/bin/python tests/golden/annotation_golden.py
and paste the two printed tables into src/states/annotation_test.cpp.
"""
import struct
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from fock_state_hash import combine, hash_bytes, mix  # noqa: E402


def float_text(x):
    f = np.float32(x)
    if np.isnan(f):
        return "-nan" if np.signbit(f) else "nan"
    if np.isinf(f):
        return "-inf" if f < 0 else "inf"
    sign = "-" if np.signbit(f) else ""
    sci = np.format_float_scientific(abs(f), unique=True, trim="-", exp_digits=2)
    mantissa, exponent = sci.split("e")
    exponent = int(exponent)
    digits = mantissa.replace(".", "")
    if exponent < -4 or exponent >= 16:
        head = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        return f"{sign}{head}e{'-' if exponent < 0 else '+'}{abs(exponent):02d}"
    if exponent < 0:
        return sign + "0." + "0" * (-exponent - 1) + digits
    if exponent >= len(digits) - 1:
        return sign + digits + "0" * (exponent - len(digits) + 1)
    return sign + digits[: exponent + 1] + "." + digits[exponent + 1:]


def bits(x):
    x = np.float32(x)
    if x == 0:
        x = np.float32(0.0)
    return struct.unpack("<I", struct.pack("<f", x))[0]


def annotation_hash(tags):
    h = 0
    for name, (re, im) in sorted(tags.items(), key=lambda item: item[0].encode()):
        v = (bits(re) + mix(bits(im))) & ((1 << 64) - 1)
        h = combine(h, combine(combine(0, hash_bytes(name.encode())), v))
    return h


# Values given as float32 bit patterns or decimal texts, read as float32.
FLOATS = [
    "0", "-0", "1", "-1", "0.5", "0.1", "1e-05", "0.0001", "0.00012345", "1e-4", "9.999999e-05",
    "100", "123456.79", "1e7", "12345678", "16777216", "1e15", "1e16", "9.999999e15", "3.4028235e38",
    "1.1754944e-38", "1e-45", "1e-40", "2.5", "-2.5", "0.3333333333", "1e10", "1.5e20",
    "0x40490FDB", "0x3FC90FDB", "0x4096CBE4",
]


def as_float32(text):
    if text.startswith("0x"):
        return struct.unpack("<f", struct.pack("<I", int(text, 16)))[0]
    return float(np.float32(float(text)))


# Annotations as dictionaries of tag name to (real, imaginary), and the text each is read from.
ANNOTATIONS = [
    ("", {}),
    ("P:H", {"P": (0.0, 0.0)}),
    ("a:1", {"a": (1.0, 0.0)}),
    ("a:-0", {"a": (-0.0, 0.0)}),
    ("a:1+2j", {"a": (1.0, 2.0)}),
    ("b:(0.5,-0.25),a:3", {"a": (3.0, 0.0), "b": (0.5, -0.25)}),
    ("wavelength:1550,P:D", {"wavelength": (1550.0, 0.0), "P": (np.float32(np.pi / 2), 0.0)}),
    ("_:7", {"_": (7.0, 0.0)}),
    ("long_tag_name_over_8:0.1", {"long_tag_name_over_8": (np.float32(0.1), 0.0)}),
]

if __name__ == "__main__":
    print("// float texts")
    for text in FLOATS:
        value = as_float32(text)
        literal = f"std::bit_cast<float>({struct.unpack('<I', struct.pack('<f', value))[0]:#010x}u)"
        print(f'    {{{literal}, "{float_text(value)}"}},')
    print("// annotation hashes")
    for text, tags in ANNOTATIONS:
        print(f'    {{"{text}", {annotation_hash(tags):#018x}ull}},')
