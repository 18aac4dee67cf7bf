"""examples/demo.py, the workflow that `make demo` runs: its figures say what they claim."""
import contextlib
import io
import pathlib
import re
import sys

import numpy as np

import lumenwarp as lw

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import demo  # noqa: E402


def test_the_sampling_step_counts_the_distinct_outputs_drawn_not_those_it_compares_with():
    """20 samples of 3 photons over 6 modes (56 possible outputs) hold at most 20 distinct outputs."""
    # The count used to be taken after reading the counts of every exact output, which inserts each one: it always
    # gave the number of possible outputs.
    unitary = demo.haar_unitary(6, np.random.default_rng(2026))
    state = lw.FockState([1, 1, 1, 0, 0, 0])
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exact = demo.exact_probabilities(unitary, state)
        demo.sampled_frequencies(unitary, state, exact, count=20)
    assert len(exact) == 56
    distinct = int(re.search(r"20 samples, (\d+) distinct outputs", printed.getvalue()).group(1))
    assert 1 <= distinct <= 20, printed.getvalue()
