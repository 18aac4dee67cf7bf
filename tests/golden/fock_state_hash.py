"""Golden values of FockState::hash(), computed independently of the C++ code.

The state hash chains three 64-bit combination steps over (m, n, byte-range hash of the
photon code).  Run with the project venv:  .venv/bin/python tests/golden/fock_state_hash.py
and paste the printed table into src/states/fock_state_test.cpp.
"""

MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B9
Q = 0x9E3779B97F4A7C15
K = 0xDF442D22CE4859B9


def mix(x):
    x &= MASK
    x ^= x >> 32
    x = (x * 0x0E9846AF9B1A615D) & MASK
    x ^= x >> 32
    x = (x * 0x0E9846AF9B1A615D) & MASK
    x ^= x >> 28
    return x


def combine(seed, value):
    return mix(seed + GOLDEN + (value & MASK))


def mulx(a, b):
    product = (a & MASK) * (b & MASK)
    return ((product >> 64) ^ product) & MASK


def le(data):
    return int.from_bytes(bytes(data), "little")


def hash_bytes(data, seed=0):
    data = bytes(data)
    w = mulx(seed + Q, K)
    h = w ^ len(data)
    pos = 0
    remaining = len(data)
    while remaining >= 8:
        w = (w + Q) & MASK
        h ^= mulx(le(data[pos:pos + 8]) + w, K)
        pos += 8
        remaining -= 8
    tail = data[pos:]
    r = len(tail)
    if r >= 4:
        v = (le(tail[r - 4:r]) << (8 * (r - 4))) | le(tail[0:4])
    elif r >= 1:
        x1 = (r - 1) & 2
        x2 = r // 2
        v = (tail[x1] << (8 * x1)) | (tail[x2] << (8 * x2)) | tail[0]
    else:
        v = 0
    w = (w + Q) & MASK
    h ^= mulx(v + w, K)
    return mulx(h + w, K)


# Each case: mode count and the occupied modes as (mode, photon count) pairs.  The photon
# counts cover every tail length 0..7 of the byte-range hash, with and without full 8-byte words.
CASES = [
    (0, []),
    (1, []),
    (1, [(0, 1)]),
    (4, []),
    (2, [(1, 2)]),
    (3, [(0, 1), (2, 2)]),
    (3, [(0, 2), (2, 1)]),
    (1, [(0, 4)]),
    (2, [(0, 2), (1, 3)]),
    (6, [(i, 1) for i in range(6)]),
    (7, [(i, 1) for i in range(7)]),
    (8, [(i, 1) for i in range(8)]),
    (9, [(i, 1) for i in range(9)]),
    (6, [(0, 3), (2, 2), (4, 4), (5, 1)]),
    (20, [(19, 5)]),
    (18, [(i, 1) for i in range(16)] + [(16, 2), (17, 3)]),
    (256, [(255, 256)]),
    (256, [(i, 1) for i in range(0, 256, 2)]),
]


def fock_hash(m, occupied):
    code = [mode for mode, count in occupied for _ in range(count)]
    h = combine(0, m)
    h = combine(h, len(code))
    return combine(h, hash_bytes(code))


if __name__ == "__main__":
    for m, occupied in CASES:
        if len(occupied) > 20:
            pairs = f"pairs_every({occupied[0][0]}, {occupied[1][0] - occupied[0][0]}, {m})"
        else:
            pairs = "{" + ", ".join(f"{{{mode}, {count}}}" for mode, count in occupied) + "}"
        print(f"    {{{fock_hash(m, occupied):#018x}ull, {m}, {pairs}}},")
