#!/usr/bin/env python3
"""Builds the Steiner tables of the SLAP walker and writes them as C++ source.

A table for n photons is a tree over occupancy patterns (partitions of 0 .. n photons): each internal
pattern lists the operations that grow it (operation t puts the next photon into a mode holding t - 1
photons), and the leaves are exactly the partitions of n. The walker visits, for every pattern of the
tree, every state of m modes with that pattern, so a tree whose internal patterns hold few states over m
modes makes the walk cheaper than visiting every partial state.

The tables for 2 to 6 photons, and some rows of the table for 14 photons, are fixed. The other rows are
chosen here by simulated annealing over the parent of each pattern, minimising the number of visited
nodes relative to the plain walk, summed over m = 2 .. max(8, n), with at most four operations per row.
The run is deterministic (fixed seed). Each table is checked for the four tree properties and, by a
simulation of the walk over m = 1 .. 6, for reaching every output state exactly once (the C++ tests check
the walker itself over m = 1 .. 8).

Usage: .venv/bin/python scripts/steiner_tables.py [output.cpp]   (default src/backend/steiner_tables.cpp)
"""
import math
import random
import sys
from functools import lru_cache
from pathlib import Path

MAX_PHOTONS = 14
MAX_OPERATIONS = 4
SEED = 20240611

# Fixed tables: pattern (parts in descending order) -> operation codes.
FIXED_TABLES = {
    2: {(): [1], (1,): [1, 2]},
    3: {(): [1], (1,): [1, 2], (1, 1): [1, 2], (2,): [3]},
    4: {(): [1], (1,): [1, 2], (1, 1): [1], (2,): [1, 3], (2, 1): [2], (3,): [1, 4], (1, 1, 1): [1, 2]},
    5: {(): [1], (1,): [1, 2], (1, 1): [1], (2,): [3], (3,): [1, 4], (1, 1, 1): [1, 2], (3, 1): [1, 2],
        (4,): [1, 5], (2, 1, 1): [2], (1, 1, 1, 1): [1, 2]},
    6: {(): [1], (1,): [1, 2], (1, 1): [1], (2,): [1, 3], (2, 1): [2], (3,): [4], (1, 1, 1): [1],
        (4,): [1, 5], (2, 2): [1, 3], (1, 1, 1, 1): [1, 2], (4, 1): [1, 2], (5,): [1, 6], (3, 2): [1, 3],
        (2, 2, 1): [2], (2, 1, 1, 1): [2, 3], (1, 1, 1, 1, 1): [1, 2]},
}
# Rows that the 14-photon table must contain as they stand.
FIXED_ROWS = {
    14: {(): [1], (1,): [1, 2], (2,): [1, 3], (5,): [6], (7,): [8], (3, 2): [3], (4, 3, 2): [4, 5],
         (8, 2, 1): [2, 3], (6, 5): [6, 7]},
}


def partitions_of(d, largest=None):
    """Partitions of d as descending tuples."""
    largest = d if largest is None else largest
    if d == 0:
        return [()]
    result = []
    for first in range(min(d, largest), 0, -1):
        result += [(first,) + rest for rest in partitions_of(d - first, first)]
    return result


@lru_cache(maxsize=None)
def partition_count(d, k):
    """Partitions of d into parts no larger than k (the system's partitions(d, k))."""
    if d < 0 or k <= 0:
        return 1 if d == 0 and k > 0 else 0
    if d == 0:
        return 1
    return partition_count(d, k - 1) + partition_count(d - k, k)


def pattern_rank(parts):
    rank, rest = 0, sum(parts)
    for part in parts:
        rank += partition_count(rest, part - 1)
        rest -= part
    return rank


def apply_operation(parts, t):
    """The pattern grown by operation t, or None when no mode holds t - 1 photons."""
    if t == 1:
        return tuple(sorted(parts + (1,), reverse=True))
    if t - 1 not in parts:
        return None
    grown = list(parts)
    grown[grown.index(t - 1)] = t
    return tuple(sorted(grown, reverse=True))


def operation_between(parent, child):
    for t in range(1, sum(child) + 1):
        if apply_operation(parent, t) == child:
            return t
    raise ValueError(f"{child} does not grow from {parent}")


def state_count(parts, m):
    """States of m modes whose occupancy pattern is `parts`."""
    if len(parts) > m:
        return 0
    result = math.perm(m, len(parts))
    for size in set(parts):
        result //= math.factorial(parts.count(size))
    return result


def plain_walk_nodes(m, n):
    return sum(math.comb(m + d - 1, d) for d in range(1, n + 1))


def table_walk_nodes(table, m, n):
    """Nodes of the table walk: every state of every pattern of the tree except the root."""
    tree = set(table) | {apply_operation(p, t) for p, ops in table.items() for t in ops}
    return sum(state_count(p, m) for p in tree if p)


def check_properties(table, n):
    """The four properties of a table, and that its root and operations form a tree over the patterns."""
    assert table.get(()) == [1], "the empty pattern has the single operation 1"
    produced = {}
    for parts, ops in table.items():
        assert sum(parts) < n, f"{parts}: rows hold fewer than {n} photons"
        assert 1 <= len(ops) <= MAX_OPERATIONS, f"{parts}: 1 to {MAX_OPERATIONS} operations"
        for t in ops:
            child = apply_operation(parts, t)
            assert child is not None, f"{parts}: operation {t} does not apply"
            assert child not in produced, f"{child} is produced twice"
            produced[child] = parts
    # Every row but the root is produced, every partition of n is produced, nothing else is.
    assert set(produced) == (set(table) - {()}) | set(partitions_of(n)), "the rows do not form the tree"
    for parts in produced:  # reachable from the root
        walk = parts
        while walk:
            walk = produced[walk]


def simulate_walk(table, m, n):
    """The walker's visit over m modes: at a node of pattern P, operation t moves a mode holding t - 1 photons
    to t photons, provided its index exceeds every mode already holding t (modes enter a level in ascending
    order). Returns (nodes visited below the root, count vectors of the leaves)."""
    leaves, nodes = [], 0

    def visit(state):
        nonlocal nodes
        if sum(state) == n:
            leaves.append(tuple(state))
            return
        parts = tuple(sorted((count for count in state if count), reverse=True))
        for t in table.get(parts, []):
            newest = max((j for j in range(m) if state[j] == t), default=-1)
            for j in range(newest + 1, m):
                if state[j] == t - 1:
                    state[j] += 1
                    nodes += 1
                    visit(state)
                    state[j] -= 1

    visit([0] * m)
    return nodes, leaves


def check_walk(table, n, modes=range(1, 7)):
    for m in modes:
        nodes, leaves = simulate_walk(table, m, n)
        assert len(leaves) == math.comb(m + n - 1, n) == len(set(leaves)), f"n={n} m={m}: leaves"
        assert all(sum(leaf) == n for leaf in leaves)
        assert nodes == table_walk_nodes(table, m, n), f"n={n} m={m}: node count"


class Annealer:
    """Chooses a parent for every pattern of 2 .. n photons; the patterns in use form the tree."""

    def __init__(self, n, fixed_rows, rng):
        self.n, self.rng = n, rng
        self.levels = [partitions_of(d) for d in range(n + 1)]
        self.patterns = [p for d in range(1, n + 1) for p in self.levels[d]]
        self.parents = {q: [p for p in partitions_of(sum(q) - 1) if operation_between_or_none(p, q)]
                        for q in self.patterns if sum(q) >= 2}
        modes = range(2, max(8, n) + 1)
        self.weight = {p: sum(state_count(p, m) / plain_walk_nodes(m, n) for m in modes) if sum(p) < n else 0.0
                       for p in self.patterns}
        fixed_rows = {p: ops for p, ops in fixed_rows.items() if p}
        self.fixed_parent = {apply_operation(p, t): p for p, ops in fixed_rows.items() for t in ops}
        self.closed = set(fixed_rows)  # rows whose children are exactly the listed ones
        self.forced = set(fixed_rows) | set(self.fixed_parent)
        self.parent = {}
        for q, candidates in self.parents.items():
            if q in self.fixed_parent:
                self.parent[q] = self.fixed_parent[q]
            else:
                allowed = [p for p in candidates if p not in self.closed]
                self.parent[q] = allowed[0]
        self.allowed = {q: [p for p in self.parents[q] if p not in self.closed] for q in self.parents}
        self.movable = [q for q in self.parents if q not in self.fixed_parent and len(self.allowed[q]) > 1]

    def evaluate(self):
        """(cost, violations): weight of the patterns in use; children above the limit and forced patterns
        left without a child."""
        children = {p: 0 for p in self.patterns}
        used = set()
        for d in range(self.n, 0, -1):
            for q in self.levels[d]:
                if d == self.n or children[q] > 0 or q in self.forced:
                    used.add(q)
                    if d >= 2:
                        children[self.parent[q]] += 1
        cost = sum(self.weight[p] for p in used)
        violations = sum(max(0, children[p] - MAX_OPERATIONS) for p in used)
        violations += sum(1 for p in self.forced if sum(p) < self.n and children[p] == 0)
        return cost, violations, used

    def run(self, steps):
        cost, violations, _ = self.evaluate()
        score = cost + 100.0 * violations
        best = (score, dict(self.parent))
        temperature = 0.05 * score
        for step in range(steps):
            q = self.rng.choice(self.movable)
            old = self.parent[q]
            self.parent[q] = self.rng.choice([p for p in self.allowed[q] if p != old])
            cost, violations, _ = self.evaluate()
            new_score = cost + 100.0 * violations
            if new_score <= score or self.rng.random() < math.exp((score - new_score) / max(temperature, 1e-12)):
                score = new_score
                if score < best[0]:
                    best = (score, dict(self.parent))
            else:
                self.parent[q] = old
            temperature *= 0.9995
        self.parent = best[1]

    def table(self):
        cost, violations, used = self.evaluate()
        assert violations == 0, f"n={self.n}: {violations} violations left"
        rows = {(): [1]}
        for q in used:
            if sum(q) >= 2:
                p = self.parent[q]
                rows.setdefault(p, []).append(operation_between(p, q))
        rows.setdefault((1,), [])
        return {p: sorted(ops) for p, ops in rows.items()}


def operation_between_or_none(parent, child):
    try:
        return operation_between(parent, child)
    except ValueError:
        return None


def build_table(n):
    if n in FIXED_TABLES:
        return FIXED_TABLES[n]
    best = None
    for attempt in range(3):
        annealer = Annealer(n, FIXED_ROWS.get(n, {}), random.Random(SEED * 31 + n * 7 + attempt))
        annealer.run(6000 + 1500 * n)
        table = annealer.table()
        score = sum(table_walk_nodes(table, m, n) / plain_walk_nodes(m, n) for m in range(2, max(8, n) + 1))
        if best is None or score < best[0]:
            best = (score, table)
    table = best[1]
    for parts, ops in FIXED_ROWS.get(n, {}).items():
        assert table.get(parts) == ops, f"n={n}: fixed row {parts} changed to {table.get(parts)}"
    return table


def table_rows(table, n):
    """Rows as the C++ side stores them: the n + 1 pattern counts followed by the operation codes, ordered
    by photon count and pattern rank."""
    rows = []
    for parts in sorted(table, key=lambda p: (sum(p), pattern_rank(p))):
        counts = [0] * (n + 1)
        for part in parts:
            counts[part] += 1
        counts[0] = n - len(parts)
        rows.append(counts + table[parts])
    return rows


def emit(tables, path):
    lines = [
        "// Generated by scripts/steiner_tables.py; do not edit. Rebuild with",
        "//     .venv/bin/python scripts/steiner_tables.py",
        "// One table per photon count n = 2 .. 14. Each row: the n + 1 counts of an occupancy pattern (c[0] =",
        "// n minus the occupied modes, c[k] = modes holding k photons), then its operation codes in the order",
        "// they are applied (t: the next photon goes into a mode holding t - 1 photons).",
        "",
        '#include "backend/steiner.hpp"',
        "",
        "namespace Backend {",
        "",
        "// Built once while the library is loaded, before any walker can read it; never modified.",
        "const std::vector<std::vector<std::vector<int>>> data_steiner = {",
    ]
    for n, table in tables.items():
        lines.append(f"    // {n} photons: {len(table)} rows")
        lines.append("    {")
        for row in table_rows(table, n):
            counts, ops = row[: n + 1], row[n + 1 :]
            parts = tuple(k for k in range(n, 0, -1) for _ in range(counts[k]))
            text = "(" + ",".join(map(str, parts)) + ")"
            lines.append(f"        {{{', '.join(map(str, row))}}},  // {text} -> {', '.join(map(str, ops))}")
        lines.append("    },")
    lines += ["};", "", "}  // namespace Backend", ""]
    Path(path).write_text("\n".join(lines))


def main():
    default = Path(__file__).resolve().parents[1] / "src/backend/steiner_tables.cpp"
    output = sys.argv[1] if len(sys.argv) > 1 else str(default)
    tables = {}
    for n in range(2, MAX_PHOTONS + 1):
        table = build_table(n)
        check_properties(table, n)
        check_walk(table, n)
        for m in range(2, 9):
            if n >= 5:
                assert table_walk_nodes(table, m, n) < plain_walk_nodes(m, n), f"n={n} m={m}: no saving"
        tables[n] = table
        figures = ", ".join(f"m={m}: {table_walk_nodes(table, m, n)}/{plain_walk_nodes(m, n)}" for m in (4, 6, 8))
        print(f"n={n}: {len(table)} rows; nodes against the plain walk {figures}")
    assert table_walk_nodes(tables[6], 6, 6) == 773 and table_walk_nodes(tables[5], 7, 5) == 728
    emit(tables, output)
    print(f"wrote {output}")


if __name__ == "__main__":
    main()
