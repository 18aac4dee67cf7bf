"""The README's code runs as it stands: the quick start, the section on circuits and detectors, whose
printed figures are checked against what its text says, the sections on the source model and on the exact
simulation of a source, the one on stopping a computation and the one on random numbers and processes; and its
lines fit in 120 columns."""
import pathlib
import re

from child_process import run_isolated

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
CIRCUITS_SECTION = "## Circuits and detectors from Python"


def _python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.DOTALL | re.MULTILINE)


def _sections():
    """The python blocks before the circuits section, and those in it (up to the next section)."""
    text = README.read_text()
    before, circuits = text.split(CIRCUITS_SECTION)
    circuits = circuits.split("\n## ")[0]
    return _python_blocks(before), _python_blocks(circuits)


def test_the_quick_start_runs(capsys):
    blocks, _ = _sections()
    assert len(blocks) == 1
    exec(compile(blocks[0], str(README), "exec"), {"__name__": "readme"})
    printed = capsys.readouterr().out.splitlines()
    assert printed[:3] == ["|1,1,0,0> 4 modes, 2 photons", "|{0},{1},0,0>", "|{P:H},{P:V},0,0>"]
    comparisons = [line for line in printed if "exact" in line]
    assert len(comparisons) == 10  # the states of 2 photons over 4 modes
    for line in comparisons:
        exact, sampled = map(float, re.findall(r"(?:exact|sampled) (\S+)", line))
        assert abs(exact - sampled) < 0.02


def test_the_circuits_section_runs_and_shows_what_it_says(capsys):
    _, blocks = _sections()
    assert len(blocks) == 4  # template and fit, reading a circuit, decomposition, detectors
    namespace = {"__name__": "readme_circuits"}
    for block in blocks:  # one session: later blocks use what earlier ones defined
        exec(compile(block, str(README), "exec"), namespace)
    printed = capsys.readouterr().out.splitlines()

    fidelity, rebuilt = (float(re.search(r"fidelity (\S+)", line).group(1)) for line in printed
                         if "fidelity" in line)
    assert fidelity > 1 - 1e-6 and abs(rebuilt - fidelity) < 1e-8
    assert [line.split(":")[0] for line in printed[1:5]] == [
        "phase_shifter on mode 0", "beam_splitter on mode 0", "phase_shifter on mode 0", "phase_shifter on mode 1"]
    assert [re.search(r": (\w+) =", line).group(1) for line in printed[1:5]] == ["a", "theta", "b", "c"]

    (decomposition,) = [line for line in printed if "mesh components" in line]
    assert decomposition.startswith("60 mesh components, then 6 phases;")  # 15 interferometers of 4 components
    errors = [float(value) for value in re.findall(r"to (\S+?)(?:,|$)", decomposition)]
    assert len(errors) == 2 and max(errors) < 1e-12

    # Two photons leave a balanced beam splitter together; the detectors' table says what each reports.
    assert printed[-3:] == ["|0,1> 0.50, |1,0> 0.50",
                            "|0,1> 0.25, |0,2> 0.25, |1,0> 0.25, |2,0> 0.25",
                            "|0,2> 0.50, |1,0> 0.50"]


def test_the_source_model_section_shows_a_threshold_that_prunes_before_equal_states_merge(capsys):
    section = README.read_text().split("## The source model")[1].split("\n## ")[0]
    (block,) = _python_blocks(section)
    exec(compile(block, str(README), "exec"), {"__name__": "readme_source_model"})
    # |1> holds 0.5 once merged, yet a threshold of 0.3 drops both of its combinations of 0.25.
    assert capsys.readouterr().out.splitlines() == ["[('|0>', 0.25), ('|1>', 0.5), ('|2>', 0.25)]", "0"]


def test_the_source_section_runs_and_shows_what_it_says():
    section = README.read_text().split("## Exact simulation of a source")[1].split("\n## ")[0]
    (block,) = _python_blocks(section)
    printed = run_isolated(block)
    assert len(printed) == 3
    # A finer precision keeps more inputs: what is left out shrinks with it, and stays within 100 x of it here.
    for line, rel_precision in zip(printed, (1e-4, 1e-6, 1e-8)):
        dropped = float(re.search(r"dropped (\S+)", line).group(1))
        assert rel_precision <= dropped <= 100 * rel_precision, line


def test_the_stopping_section_runs_and_shows_what_it_says():
    # In a child interpreter: the block presses Ctrl-C, and a KeyboardInterrupt escaping it would end the run.
    section = README.read_text().split("## Stopping a computation")[1].split("\n## ")[0]
    (block,) = _python_blocks(section)
    assert run_isolated(block) == ["callback stop: True", "ctrl-c stop: True handler calls: 1"]


def test_the_processes_section_runs_and_shows_what_it_says():
    # In a child interpreter, which forks pools in turn.
    section = README.read_text().split("## Random numbers and processes")[1].split("\n## ")[0]
    (block,) = _python_blocks(section)
    assert run_isolated(block) == ["different draws: 3 of 3", "different draws, seeded alike: 1 of 3"]


def test_lines_fit_in_120_columns_except_table_rows():
    # A table row cannot be wrapped; every other line, prose and code alike, can.
    too_wide = [(number, len(line)) for number, line in enumerate(README.read_text().splitlines(), start=1)
                if len(line) > 120 and not line.startswith("|")]
    assert too_wide == []
