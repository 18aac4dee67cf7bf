"""The README's quick start runs as it stands."""
import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def _python_blocks():
    return re.findall(r"^```python\n(.*?)^```", README.read_text(), flags=re.DOTALL | re.MULTILINE)


def test_the_quick_start_runs(capsys):
    blocks = _python_blocks()
    assert len(blocks) == 1
    exec(compile(blocks[0], str(README), "exec"), {"__name__": "readme"})
    printed = capsys.readouterr().out.splitlines()
    assert printed[:3] == ["|1,1,0,0> 4 modes, 2 photons", "|{0},{1},0,0>", "|{P:H},{P:V},0,0>"]
    comparisons = [line for line in printed if "exact" in line]
    assert len(comparisons) == 10  # the states of 2 photons over 4 modes
    for line in comparisons:
        exact, sampled = map(float, re.findall(r"(?:exact|sampled) (\S+)", line))
        assert abs(exact - sampled) < 0.02
