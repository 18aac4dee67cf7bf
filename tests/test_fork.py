"""Children forked while the module works (os.fork, and the fork start method of multiprocessing, Python 3.12's
default on Linux): a child starts with no call running, no thread of the module's and Python's own SIGINT handling,
so it computes, takes a Ctrl-C, and computes again. Once the module's calls have ended, the process has its threads
back soon after, and forks without Python's warning about threads. A child forked by a progress callback that
returns into the call finishes it on its own, with the call's own settings whatever it changes meanwhile, and hears
a SIGINT handler that it sets. Each case runs in a child interpreter, which forks in turn."""
import json
import math
import os
import signal
import textwrap
import time
from collections import Counter

import pytest

from child_process import finish, finish_reading, line_reader, start_child
from fork_experiments import CASES, LOSSY, exact_law, law_digest
import lumenwarp as lw
from lumenwarp import FockState
from test_clifford import chi_square_passes

FORKING_CHILD = textwrap.dedent("""
    import multiprocessing, os, signal, subprocess, sys, threading, time
    import numpy as np
    import lumenwarp as lw

    rng = np.random.default_rng(1)
    small, long = rng.normal(size=(9, 8)), rng.normal(size=(32, 31))  # microseconds, seconds

    def call(matrix):
        try:
            lw.sub_permanents_fl(matrix)
            return "completed"
        except KeyboardInterrupt:
            return "stopped"

    def compute_ctrl_c_compute(_=None):
        # A fork pool's workers take signals as their parent does; the Ctrl-C comes from a thread of this child.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        before = call(small)
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        interrupted = call(long)
        after = [call(small) for _ in range(3)]
        return " ".join([before, interrupted, *after])

    def stopped_probs_svd():
        # A Ctrl-C from another process stops a large probs_svd, whose maps are then freed in the background.
        q, _ = np.linalg.qr(rng.normal(size=(18, 18)) + 1j * rng.normal(size=(18, 18)))
        slos = lw.SLOS()
        slos.set_unitary(q)
        subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"])
        try:
            lw.StrongSimulator(slos).probs_svd(lw.SVDistribution(lw.FockState([1] * 9 + [0] * 9)))
            return "probs_svd completed"
        except KeyboardInterrupt:
            return "probs_svd stopped"

    how, when = sys.argv[1], sys.argv[2]
    if when == "during a call":
        threading.Thread(target=lambda: [lw.sub_permanents_fl(long) for _ in range(100)], daemon=True).start()
        time.sleep(0.3)
    else:
        print(stopped_probs_svd(), flush=True)
    if how == "os.fork":
        child = os.fork()
        if child == 0:
            signal.alarm(60)
            threads_at_fork = len(os.listdir("/proc/self/task"))  # nothing started while forking
            print(threads_at_fork, compute_ctrl_c_compute(), flush=True)
            os._exit(0)
        print("exit", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]), flush=True)
    else:
        with multiprocessing.get_context("fork").Pool(2) as pool:
            for outcome in pool.map(compute_ctrl_c_compute, range(2), chunksize=1):
                print(outcome, flush=True)
        print("exit 0", flush=True)
""")

EXPECTED = "completed stopped completed completed completed"


@pytest.mark.parametrize("when", ["during a call", "after a stopped probs_svd"])
@pytest.mark.parametrize("how", ["os.fork", "fork pool"])
def test_a_forked_child_computes_takes_a_ctrl_c_and_computes_again(how, when):
    child = start_child(FORKING_CHILD, how, when)
    lines, err = finish(child, 120)
    outcomes = ["1 " + EXPECTED] if how == "os.fork" else [EXPECTED] * 2
    svd_line = ["probs_svd stopped"] if when != "during a call" else []
    assert (lines, child.returncode) == (svd_line + outcomes + ["exit 0"], 0), err


THREADS_BACK_CHILD = textwrap.dedent("""
    import os, time, warnings
    os.environ["OPENBLAS_NUM_THREADS"] = "1"  # numpy's own threads would hide the module's
    import numpy as np
    import lumenwarp as lw
    from interruptible_calls import NAMES, entry_point

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    for name in NAMES:  # on 2 threads: the samplers, the optimizer and the permanents start tasks
        call, _ = entry_point(name)
        for _ in range(3):
            call()
    lw.estimate_permanent_fl(np.ones((8, 8)), 200000)
    # A large probs_svd stopped by its callback: its maps are freed in the background.
    started = time.monotonic()
    call, _ = entry_point("StrongSimulator.probs_svd(svd)", long=True,
                          progress=lambda value, message: time.monotonic() - started > 0.1)
    try:
        call()
    except KeyboardInterrupt:
        pass
    ended = time.monotonic()
    while threads() != before and time.monotonic() - ended < 5:
        time.sleep(0.01)
    print("threads", before, threads(), flush=True)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")  # Python warns when a process with more than one thread forks
        child = os.fork()
        if child == 0:
            os._exit(0)
    print("forked, exit", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]), [str(w.message) for w in warned])
""")


def test_once_the_calls_end_the_process_has_its_threads_back_and_forks_without_a_warning():
    child = start_child(THREADS_BACK_CHILD)
    lines, err = finish(child, 120)
    assert (lines, child.returncode) == (["threads 1 1", "forked, exit 0 []"], 0), err


# Children forked by a progress callback that return into the run: each process writes what its run returned to a
# file of its own (a line of a few kB could mix with other processes' lines), and a process that forked prints its
# child's exit code once the child has ended. A child that hangs is ended by its alarm.
CALLBACK_FORKS = textwrap.dedent("""
    import collections, hashlib, json, os, signal, sys, warnings
    warnings.simplefilter("ignore")  # Python warns when a process with threads forks
    import lumenwarp as lw
    from fork_experiments import CASES, experiment

    threads, rounds, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    lw.Config.compute_max_thread_count = threads

    def forks_at(when, progress, middle_reports):
        if when == "first":
            return progress == 0.0
        if when == "last":  # the report after the run, or one of 1.0 as its last shots end
            return progress >= 1.0
        # The middle: a later report at each round, so that the fork finds the threads at other points of their work.
        return 0.0 < progress < 1.0 and middle_reports == 1 + round_ % 3

    def digest(samples):
        return hashlib.sha1(" ".join(map(str, samples[:200])).encode()).hexdigest()[:12]

    for round_ in range(rounds):
        for case in CASES:
            for when in ["first", "middle", "last", "again"]:
                sim, inputs, wanted, shots = experiment(case)
                depth, forked, middle = 0, [], [0]
                def fork(progress, message):
                    global depth
                    middle[0] += 0.0 < progress < 1.0
                    # "again": a child forks in turn, at a later report of the run it goes on with.
                    if not forked and forks_at("middle" if when == "again" else when, progress, middle[0]) and \\
                            depth < (2 if when == "again" else 1):
                        pid = os.fork()
                        forked.append(pid)
                        if pid == 0:
                            signal.alarm(30)
                            depth, forked[:], middle[0] = depth + 1, [], 0
                    return False
                sim.progress_callback = fork
                sim.callback_interval = 0.001
                samples = sim.samples(*inputs, wanted, shots)
                with open(os.path.join(folder, f"{case} {when} {round_} {depth}.json"), "w") as result:
                    json.dump([len(samples), sim.get_logical_perf(), digest(samples),
                               collections.Counter(map(str, samples))], result)
                if forked:
                    code = os.waitstatus_to_exitcode(os.waitpid(forked[0], 0)[1])
                    print("exit", case, when, round_, depth + 1, code, flush=True)
                    if code != 0:  # a child that hung (its alarm, -14) or failed: the first one ends the test
                        print(f"the child forked at {when} ({case}, round {round_}) ended with {code}",
                              file=sys.stderr, flush=True)
                        os._exit(1)
                if depth > 0:
                    os._exit(0)
""")


def read_fork_results(lines, folder):
    """The runs' results by (case, when, round): {depth: [samples, logical performance, digest, counts]}, and the
    children's exit codes, from the "exit" lines, by (case, when, round, depth)."""
    results, exits = {}, {}
    for path in folder.iterdir():
        case, when, round_, depth = path.stem.split(" ")
        results.setdefault((case, when, int(round_)), {})[int(depth)] = json.loads(path.read_text())
    for line in lines:
        _, case, when, round_, depth, code = line.split(" ")
        exits[case, when, int(round_), int(depth)] = int(code)
    return results, exits


@pytest.mark.parametrize("threads", [1, 2])
def test_a_child_forked_by_a_progress_callback_finishes_a_run_of_its_own(threads, tmp_path):
    """Forked at the first report, in the middle of the run while its threads draw (at one of its first three
    reports strictly between 0 and 1), at the last report (1.0), and in the middle again by the child: every
    child returns into the run and ends with every sample asked for (or every shot allowed), drawn from its own
    random numbers, in the experiment's law; the parents' results are whole. A child forked once the run has
    ended returns its parent's samples."""
    rounds = 3
    child = start_child(CALLBACK_FORKS, threads, rounds, tmp_path)
    lines, err = finish(child, 300)
    assert child.returncode == 0, err[-3000:]
    results, exits = read_fork_results(lines, tmp_path)
    whens = {"first": [0, 1], "middle": [0, 1], "last": [0, 1], "again": [0, 1, 2]}
    assert exits == {(case, when, round_, depth): 0 for case in CASES for when, depths in whens.items()
                     for round_ in range(rounds) for depth in depths[1:]}, err[-3000:]
    assert {key: sorted(by_depth) for key, by_depth in results.items()} == {
        (case, when, round_): depths for case in CASES for when, depths in whens.items() for round_ in range(rounds)}

    pooled = {case: Counter() for case in CASES}
    shots_taken = {case: [0, 0] for case in CASES}  # accepted, shots
    for (case, when, round_), by_depth in results.items():
        _, wanted, shots, _ = CASES[case]
        for depth, (count, logical, digest, counts) in by_depth.items():
            assert sum(counts.values()) == count
            if shots is None:
                assert count == wanted, (case, when, round_, depth)
            else:
                # Every shot allowed was taken and counted once: A = logical x T, as no detector loses a shot.
                assert count == round(logical * shots), (case, when, round_, depth, count, logical)
            if when == "last" and depth > 0 and digest == by_depth[0][2]:
                # Forked once the run had ended: the child returns its parent's samples.
                assert by_depth[depth] == by_depth[0]
                continue
            pooled[case].update(counts)
            shots_taken[case][0] += count
            shots_taken[case][1] += shots or count
        if when != "last":  # no run repeats another's samples
            assert len({by_depth[depth][2] for depth in by_depth}) == len(by_depth), (case, when, round_)

    for case in CASES:
        exact, logical = exact_law(case)
        counter = Counter({tuple(FockState(state)): n for state, n in pooled[case].items()})
        total = sum(counter.values())
        assert not set(counter) - set(exact), case
        passed, message = chi_square_passes(counter, exact, total)
        assert passed, f"{case}: {message}"
        accepted, shots = shots_taken[case]
        spread = math.sqrt(max(logical * (1 - logical), 0.0) / shots)
        assert accepted / shots == pytest.approx(logical, abs=5 * spread + 1e-12), case


# The strong simulator reports on the calling thread, between two steps of its computation: a child forked there goes
# on with the computation and gets the same distribution as its parent; a child forks again while it recombines.
STRONG_FORKS = textwrap.dedent("""
    import os, signal, warnings
    warnings.simplefilter("ignore")
    import lumenwarp as lw
    from fork_experiments import exact_law, law_digest

    def say(*words):
        # One write per line: the processes write side by side, and an unbuffered print writes word by word.
        os.write(1, (" ".join(map(str, words)) + "\\n").encode())

    reports, forked, depth = [0], [], 0
    def fork(progress, message):
        global depth
        reports[0] += 1
        # While it computes the inputs' distributions (report 2), and in the child while it recombines (report 12).
        if not forked and depth < 2 and reports[0] == (2, 12)[depth] and 0 < progress < 1:
            pid = os.fork()
            forked.append(pid)
            if pid == 0:
                signal.alarm(30)
                depth, forked[:] = depth + 1, []
        return False

    law, logical = exact_law("source", progress=fork)
    say("law", depth, len(law), law_digest(law))
    if forked:
        say("exit", depth + 1, os.waitstatus_to_exitcode(os.waitpid(forked[0], 0)[1]))
    if depth > 0:
        os._exit(0)
""")


def test_a_child_forked_by_the_strong_simulators_callback_computes_the_same_distribution():
    child = start_child(STRONG_FORKS)
    lines, err = finish(child, 120)
    law, _ = exact_law("source")
    expected = {f"law {depth} {len(law)} {law_digest(law)}" for depth in range(3)} | {"exit 1 0", "exit 2 0"}
    assert (set(lines), len(lines), child.returncode) == (expected, 5, 0), err[-3000:]


# Children forked by a progress callback that change the simulator or its back-end before they return into the run:
# the run goes on with its own settings, and the child's later calls use the new ones. Each process writes what its
# run returned to a file of its own; the parent prints its child's exit code once the child has ended.
CHANGED_IN_CHILD = textwrap.dedent("""
    import collections, json, os, signal, sys, warnings
    warnings.simplefilter("ignore")  # Python warns when a process with threads forks
    import numpy as np
    import lumenwarp as lw
    from fork_experiments import CASES, LOSSY, STATE, UNITARY, experiment, haar

    threads, folder = int(sys.argv[1]), sys.argv[2]
    lw.Config.compute_max_thread_count = threads

    def later_calls(change, sim, clifford):
        # What the child's calls give once the run has returned: the new settings, with no trace of the run's.
        if change == "detectors":
            later = sim.samples(lw.SVDistribution(STATE), 2000, None)
            return "perfect detectors" if len(later) == 2000 and all(s.n == 3 for s in later) else "lossy"
        if change == "input":
            try:
                clifford.samples(10)
                refused = "not refused"
            except RuntimeError as error:
                refused = str(error)
            clifford.set_unitary(haar(8, 4))
            later = clifford.samples(500)
            return refused + (", then 8 modes" if all((s.m, s.n) == (8, 8) for s in later) else ", then other")
        clifford.set_input_state(STATE)
        later = set(map(str, clifford.samples(500)))
        return "identity" if later == {str(STATE)} else f"{len(later)} outputs"

    for case in CASES:
        for change in ["detectors", "input", "matrix"]:
            # A run that a busy machine lets end before its second report in the middle forks nothing: it is
            # run again, up to five times.
            for attempt in range(5):
                clifford = lw.Clifford2017()
                clifford.set_unitary(UNITARY)
                sim, inputs, wanted, shots = experiment(case, [LOSSY] * 4 if change == "detectors" else (), clifford)
                forked, middle, in_child = [], [0], [False]
                def fork(progress, message):
                    middle[0] += 0.0 < progress < 1.0
                    if not forked and middle[0] == 2:
                        pid = os.fork()
                        forked.append(pid)
                        if pid == 0:
                            signal.alarm(30)
                            in_child[0] = True
                            if change == "detectors":
                                sim.set_detectors([])
                            elif change == "input":
                                clifford.set_input_state(lw.FockState([1] * 8))
                            else:
                                clifford.set_unitary(np.eye(4))
                    return False
                sim.progress_callback = fork
                sim.callback_interval = 0.001
                samples = sim.samples(*inputs, wanted, shots)
                if forked:
                    break
            who = "child" if in_child[0] else "parent"
            result = [len(samples), sim.get_physical_perf() * sim.get_logical_perf(),
                      collections.Counter(map(str, samples))]
            if in_child[0]:
                result.append(later_calls(change, sim, clifford))
            with open(os.path.join(folder, f"{case} {change} {who}.json"), "w") as out:
                json.dump(result, out)
            if in_child[0]:
                os._exit(0)
            code = os.waitstatus_to_exitcode(os.waitpid(forked[0], 0)[1]) if forked else "not forked"
            print("exit", case, change, code, flush=True)
""")

LATER_CALLS = {"detectors": "perfect detectors", "input": "Matrix/input state sizes mismatch, then 8 modes",
               "matrix": "identity"}


@pytest.mark.parametrize("threads", [1, 3])
def test_a_child_that_changes_the_simulator_finishes_the_run_with_the_runs_settings(threads, tmp_path):
    """A child forked in the middle of a run on each road sets the detectors to none (the run has lossy ones), the
    back-end's input to an 8-mode state, or its unitary to the identity, then returns into the run: it ends with
    every sample asked for (or every shot allowed) in the law of the run's settings, and its later calls follow the
    new ones (the back-end refuses the 8-mode input on the 4 x 4 unitary, then samples it on an 8 x 8 one)."""
    child = start_child(CHANGED_IN_CHILD, threads, tmp_path)
    lines, err = finish(child, 300)
    assert child.returncode == 0, err[-3000:]
    changes = list(LATER_CALLS)
    assert sorted(lines) == sorted(f"exit {case} {change} 0" for case in CASES for change in changes), err[-3000:]
    for case, (_, wanted, shots, _) in CASES.items():
        for change in changes:
            exact, _ = exact_law(case, detectors=[LOSSY] * 4 if change == "detectors" else ())
            for who in ["parent", "child"]:
                result = json.loads((tmp_path / f"{case} {change} {who}.json").read_text())
                count, accepted_share, counts = result[:3]
                where = (case, change, who)
                # Every shot allowed was taken and counted once: A = physical x logical x T (an input of 3 photons
                # always has enough of them).
                assert count == (wanted if shots is None else round(accepted_share * shots)), where
                counter = Counter({tuple(FockState(state)): n for state, n in counts.items()})
                assert not set(counter) - set(exact), where
                passed, message = chi_square_passes(counter, exact, count)
                assert passed, f"{where}: {message}"
                if who == "child":
                    assert result[3] == LATER_CALLS[change], where


# A child forked by the strong simulator's progress callback that changes the back-end it shares with the run (each
# change and road of test_strong_simulator.py, on every exact back-end) before it returns into the run: the child's
# run ends with the law of the run's settings, and its back-end then computes with what the child set. Each process
# writes what its run returned, and the child what its back-end computes afterwards, to a file of its own.
STRONG_CHANGED_IN_CHILD = textwrap.dedent("""
    import json, os, signal, sys, warnings
    warnings.simplefilter("ignore")  # Python warns when a process with threads forks
    from test_strong_simulator import BACKENDS, SHARED_CHANGES, SHARED_ROADS, shared_backend_run, as_dict

    folder = sys.argv[1]
    for backend in BACKENDS:
        for change, (act, probe) in SHARED_CHANGES.items():
            if change == "feed-forward" and backend.__name__ != "SLAP":
                continue
            for road, compute in SHARED_ROADS.items():
                forked, reports = [], [0]
                def fork(shared, number):
                    reports[0] += 1
                    if not forked and reports[0] == 2:  # while the run computes its groups
                        forked.append(os.fork())
                        if forked[0] == 0:
                            signal.alarm(30)
                            act(shared, 0)
                back_end, result, _ = shared_backend_run(backend, compute, fork)
                who = "child" if forked == [0] else "parent"
                record = [repr(sorted(result[0].items())), result[1], result[2]]
                if who == "child":
                    if probe is not None:
                        back_end.set_input_state(probe)
                    record.append(repr(sorted(as_dict(back_end.distribution()).items())))
                with open(os.path.join(folder, f"{backend.__name__} {change} {road} {who}.json"), "w") as out:
                    json.dump(record, out)
                if who == "child":
                    os._exit(0)
                code = os.waitstatus_to_exitcode(os.waitpid(forked[0], 0)[1]) if forked else "not forked"
                print("exit", backend.__name__, change, road, code, flush=True)
""")


def test_a_child_that_changes_the_strong_simulators_backend_finishes_the_run_with_the_runs_settings(tmp_path):
    """The parent's and the child's runs give the distribution and figures of the run without callback, to the bit;
    the child's back-end then computes as one on which only the child's change was made."""
    from test_strong_simulator import BACKENDS, SHARED_CHANGES, SHARED_ROADS, SHARED_UNITARY, as_dict, \
        shared_backend_run

    child = start_child(STRONG_CHANGED_IN_CHILD, tmp_path)
    lines, err = finish(child, 300)
    assert child.returncode == 0, err[-3000:]
    cases = [(backend, change, road) for backend in BACKENDS for change in SHARED_CHANGES for road in SHARED_ROADS
             if change != "feed-forward" or backend is lw.SLAP]
    assert sorted(lines) == sorted(f"exit {backend.__name__} {change} {road} 0" for backend, change, road in cases), \
        err[-3000:]
    for backend, change, road in cases:
        _, (law, physical, logical), _ = shared_backend_run(backend, SHARED_ROADS[road])
        act, probe = SHARED_CHANGES[change]
        alone = backend()
        alone.set_unitary(SHARED_UNITARY)
        act(alone, 0)
        if probe is not None:
            alone.set_input_state(probe)
        for who in ["parent", "child"]:
            record = json.loads((tmp_path / f"{backend.__name__} {change} {road} {who}.json").read_text())
            assert record[:3] == [repr(sorted(law.items())), physical, logical], (backend, change, road, who)
        assert record[3] == repr(sorted(as_dict(alone.distribution()).items())), (backend, change, road)


# A child forked by a progress callback that sets a SIGINT handler there, then returns into the call and gets a
# SIGINT from the test: it hears the handler as any process does. Each row forks one child, which says "ready" once
# its handler is set; the test sends the SIGINT and the child answers with what its call did and when. The parent
# goes on with its own call until its child has ended (its callback then stops it) and says how that went.
SIGINT_IN_CHILD = textwrap.dedent("""
    import json, os, signal, sys, time, warnings
    warnings.simplefilter("ignore")  # Python warns when a process with threads forks
    import lumenwarp as lw
    from fork_experiments import ForkingRun

    road, rows = sys.argv[1], json.loads(sys.argv[2])
    inside = sys.argv[3:] == ["inside the callback"]  # the child waits for the SIGINT there

    for threads, handler in rows:
        calls = []
        def set_handler():
            signal.signal(signal.SIGINT, (lambda *_: calls.append(1)) if handler == "returns" else
                          signal.default_int_handler)
            print("ready", os.getpid(), flush=True)
            if inside:
                waited = time.monotonic() + 20
                while not calls and time.monotonic() < waited:  # a raising handler raises in the sleep
                    time.sleep(0.01)
        forking = ForkingRun(road, threads, in_child=set_handler)
        outcome = forking.run()
        if forking.in_child:
            print("answer", time.monotonic(), outcome, len(calls), *(["guard"] if forking.guarded else []), flush=True)
            os._exit(0)
        print("parent", threads, handler, outcome, forking.child_status, flush=True)
""")


# Thread count and SIGINT handler of each child.
ROWS = [(1, "returns"), (2, "returns"), (3, "returns"), (4, "returns"), (2, "raises")]


def send_sigints_to_ready_children(child, wait_for_answer):
    """For each row, the SIGINT sent to the child that says "ready" (0.2 s later) and what it answered; the lines of
    the parent after each child; the remaining output and stderr."""
    next_line = line_reader(child.stdout)
    answers, parents = [], []
    for _ in ROWS:
        words = next_line(60).split()
        if words[:1] != ["ready"]:
            break
        pid = int(words[1])
        time.sleep(0.2)
        sent = time.monotonic()
        os.kill(pid, signal.SIGINT)
        words = next_line(wait_for_answer).split()
        if words[:1] == ["answer"]:
            answers.append((float(words[1]) - sent, " ".join(words[2:])))
        else:  # not heard: the child is ended, and its parent goes on
            os.kill(pid, signal.SIGKILL)
            answers.append((math.inf, "not stopped"))
        parents.append(" ".join(next_line(30).split()[1:]))
    return answers, parents, finish_reading(child, next_line, 60)


@pytest.mark.parametrize("road", ["perfect", "noisy", "source", "shots", "strong"])
def test_a_child_forked_by_a_callback_hears_a_sigint_handler_it_sets(road):
    """On each sampling road, on 1 to 4 threads, and in the strong simulator: a handler that does not raise runs
    once and the child's call stops within a second of the SIGINT (a sampler returns the samples drawn, the strong
    simulator raises KeyboardInterrupt); Python's default handler stops it with KeyboardInterrupt. The parent's call
    goes on until its child has ended, and its own callback stops it."""
    child = start_child(SIGINT_IN_CHILD, road, json.dumps(ROWS))
    answers, parents, (lines, err) = send_sigints_to_ready_children(child, 3)
    stopped = "raised 1" if road == "strong" else "returned 1"  # and the handler's calls
    assert [outcome for _, outcome in answers] == [f"{stopped} 1"] * 4 + ["raised 1 0"], (answers, err[-3000:])
    assert all(delay < 1.0 for delay, _ in answers), answers
    # The parents' calls were stopped by their callbacks, after their children had ended well.
    assert parents == [f"{threads} {handler} {stopped} 0" for threads, handler in ROWS], (parents, err[-3000:])
    assert (lines, child.returncode) == ([], 0), err[-3000:]


@pytest.mark.parametrize("road", ["perfect", "noisy", "source", "shots", "strong"])
def test_a_child_forked_by_a_callback_hears_a_sigint_it_takes_before_the_callback_returns(road):
    """As above, but the child takes the SIGINT while still inside the callback that forked it, after setting its
    handler there: a handler that does not raise runs once there, and the call stops once the callback returns
    (the child's guard, 5 s later, stops a call that goes on); Python's default handler raises KeyboardInterrupt
    inside the callback, which ends the call."""
    # The call used to go on: the module's watcher of the SIGINT disposition started in the child only when the
    # callback returned, after the SIGINT had reached the new handler unseen.
    child = start_child(SIGINT_IN_CHILD, road, json.dumps(ROWS), "inside the callback")
    answers, parents, (lines, err) = send_sigints_to_ready_children(child, 30)
    stopped = "raised 1" if road == "strong" else "returned 1"
    assert [outcome for _, outcome in answers] == [f"{stopped} 1"] * 4 + ["raised 1 0"], (answers, err[-3000:])
    assert parents == [f"{threads} {handler} {stopped} 0" for threads, handler in ROWS], (parents, err[-3000:])
    assert (lines, child.returncode) == ([], 0), err[-3000:]


# A child forked by a progress callback that keeps the SIGINT handling it inherits, and takes a SIGINT at the fork:
# from an after-fork hook that Python runs in the child before os.fork returns there (registered after the module's
# hook, as the hooks of modules imported later are), or from its parent right after the fork. Each row forks one
# child, which answers with what its call did and how often its handler ran; the parent goes on with its own call
# until its child has ended (its callback then stops it) and says how that went.
SIGINT_AT_THE_FORK = textwrap.dedent("""
    import os, signal, sys, time, warnings
    warnings.simplefilter("ignore")  # Python warns when a process with threads forks
    import lumenwarp as lw
    from fork_experiments import ForkingRun

    road, long_hook, how = sys.argv[1], sys.argv[2] == "a long hook after", None

    def sigint_at_fork():
        if how == "in an after-fork hook":
            os.kill(os.getpid(), signal.SIGINT)

    os.register_at_fork(after_in_child=sigint_at_fork)
    if long_hook:  # Python checks for pending work at each of its items
        os.register_at_fork(after_in_child=lambda: [None for _ in range(10000)])

    for how, handler in [("in an after-fork hook", "default"), ("sent by the parent", "default"),
                         ("in an after-fork hook", "returns")]:
        calls = []
        signal.signal(signal.SIGINT, (lambda *_: calls.append(1)) if handler == "returns" else
                      signal.default_int_handler)
        def send(pid):  # at once, which may come while Python prepares the child, then once it surely has
            if how == "sent by the parent":
                os.kill(pid, signal.SIGINT)
                time.sleep(0.3)
                os.kill(pid, signal.SIGINT)
        forking = ForkingRun(road, 2, in_parent=send)
        outcome = forking.run()
        if forking.in_child:
            print("child", how, handler, outcome, len(calls), flush=True)
            os._exit(0)
        print("parent", how, handler, outcome, forking.child_status, flush=True)
""")



@pytest.mark.parametrize("later_hooks", ["no other hook", "a long hook after"])
@pytest.mark.parametrize("road", ["perfect", "noisy", "source", "shots", "strong"])
def test_a_child_forked_by_a_callback_takes_a_sigint_at_the_fork_as_python_does(road, later_hooks):
    """On each sampling road and in the strong simulator, a SIGINT that an after-fork hook registered after the
    module's sends: Python's default handler raises KeyboardInterrupt in that hook, which Python ignores, and a
    handler that does not raise runs once there; either way the child's call stops once the callback returns (a
    sampler returns the samples drawn, the strong simulator raises KeyboardInterrupt). A SIGINT that the parent sends
    at once is lost while Python prepares the child, as Python loses it, or heard at once afterwards; the one it
    sends 0.3 s later is heard: the child's call stops. The parent's call goes on until its child has ended. So too
    when a later after-fork hook runs long."""
    # The child's sampler used to return [] without KeyboardInterrupt: the module counted a SIGINT that Python lost
    # and stopped the call. Later, the child held such a SIGINT and raised it where it could take itself for the
    # parent.
    child = start_child(SIGINT_AT_THE_FORK, road, later_hooks)
    lines, err = finish(child, 120)
    stopped = "raised 1" if road == "strong" else "returned 1"
    assert len(lines) == 6, (lines, err[-3000:])
    assert lines[:2] == [f"child in an after-fork hook default {stopped} 0",
                         f"parent in an after-fork hook default {stopped} 0"], err[-3000:]
    # Raised, or, where the first SIGINT came while a later after-fork hook ran (Python ignores what the hook raises),
    # stopped as by a handler that does not raise.
    assert lines[2] in ["child sent by the parent default raised 1 0", f"child sent by the parent default {stopped} 0"]
    assert lines[3:] == [f"parent sent by the parent default {stopped} 0",
                         f"child in an after-fork hook returns {stopped} 1",
                         f"parent in an after-fork hook returns {stopped} 0"], err[-3000:]
    assert child.returncode == 0, err[-3000:]
    assert "KeyboardInterrupt" in err, err[-3000:]  # Python's note of the exception it ignored in the hook


# A child forked by a progress callback with the C library's fork, which runs no Python hook and after which Python
# clears no signal, under the SIGINT handling it inherits: it stays inside the callback, running Python code, and
# takes a SIGINT from the test there. Each row forks one child, which says "ready" once inside the callback; the test
# sends the SIGINT and the child answers with what its call did, how often its handler ran, and whether it heard the
# SIGINT inside the callback (within 10 s). The parent goes on with its own call until its child has ended.
SIGINT_IN_A_C_FORK_CHILD = textwrap.dedent("""
    import ctypes, json, os, signal, sys, time, warnings
    warnings.simplefilter("ignore")  # Python warns when a process with threads forks
    import lumenwarp as lw
    from fork_experiments import ForkingRun

    road, rows, c_fork = sys.argv[1], json.loads(sys.argv[2]), ctypes.CDLL(None).fork

    for threads, handler in rows:
        calls, heard = [], []
        signal.signal(signal.SIGINT, (lambda *_: calls.append(1)) if handler == "returns" else
                      signal.default_int_handler)
        def wait_inside_the_callback():
            print("ready", os.getpid(), flush=True)
            waited = time.monotonic() + 10
            try:
                while not calls and time.monotonic() < waited:
                    time.sleep(0.01)
            except KeyboardInterrupt:
                heard.append("raised")
                raise
            heard.extend(["handled"] * len(calls))
        forking = ForkingRun(road, threads, in_child=wait_inside_the_callback, fork=c_fork)
        outcome = forking.run()
        if forking.in_child:
            print("answer", time.monotonic(), outcome, len(calls), *heard or ["not heard"], flush=True)
            os._exit(0)
        print("parent", threads, handler, outcome, forking.child_status, flush=True)
""")


@pytest.mark.parametrize("road", ["perfect", "noisy", "source", "shots", "strong"])
def test_a_child_forked_by_a_callback_with_the_c_librarys_fork_hears_a_sigint_inside_the_callback(road):
    """On each sampling road and in the strong simulator, on 1 to 4 threads: a handler that does not raise runs once
    inside the callback, and the call stops once the callback returns (a sampler returns the samples drawn, the
    strong simulator raises KeyboardInterrupt); Python's default handler raises KeyboardInterrupt inside the callback,
    which ends the call. The parent's call goes on until its child has ended."""
    # Such a child used to hold the SIGINT until the callback returned into the call, as if Python were preparing it
    # after os.fork: inside the callback it heard nothing.
    child = start_child(SIGINT_IN_A_C_FORK_CHILD, road, json.dumps(ROWS))
    answers, parents, (lines, err) = send_sigints_to_ready_children(child, 20)
    stopped = "raised 1" if road == "strong" else "returned 1"
    assert [outcome for _, outcome in answers] == [f"{stopped} 1 handled"] * 4 + ["raised 1 0 raised"], \
        (answers, err[-3000:])
    assert parents == [f"{threads} {handler} {stopped} 0" for threads, handler in ROWS], (parents, err[-3000:])
    assert (lines, child.returncode) == ([], 0), err[-3000:]


# A progress callback that forks, in one of the ways a user writes it, and a child that takes a SIGINT: from its
# parent 0.2 s after the fork while it works (in a loop that makes no call, or in a computation of its own, on the
# forking line or after it), or at the fork, from an after-fork hook registered after the module's (as a terminal's
# Ctrl-C reaches the whole process group while os.fork prepares the child). With the sys.monitoring tool ids free, or
# every one taken by other tools. The child says where its KeyboardInterrupt was raised (in the callback, or in the
# run once the callback returned; "returned" when the run returned), what its callback had stored as the fork's
# result by then, and how long after the parent sent it the SIGINT was heard.
CHILD_TAKES_A_SIGINT = textwrap.dedent("""
    import os, signal, sys, time, warnings
    warnings.simplefilter("ignore")  # Python warns when a process with threads forks
    import numpy as np
    import lumenwarp as lw
    from fork_experiments import endless_call, report_to

    road, fork_way, sigint, tools, sent_file = sys.argv[1:6]
    if sigint == "at the fork, from a later hook":
        os.register_at_fork(after_in_child=lambda: os.kill(os.getpid(), signal.SIGINT))
    if tools == "all taken":
        for tool in range(6):
            sys.monitoring.use_tool_id(tool, "a user's tool")
    LONG = np.random.default_rng(1).normal(size=(32, 31))  # sub-permanents of seconds

    def fork_helper():
        return os.fork()

    def work():  # a loop that makes no call, long enough to fail the test unless a SIGINT stops it
        i = 0
        while i < 2_000_000_000:
            i += 1

    sim, call = endless_call(road, 2)
    state = {"pid": None, "reports": 0}
    parent = os.getpid()

    def callback(progress, message):
        state["reports"] += 1
        if os.getpid() != parent:  # the child, back in its callback: its run ends
            return True
        if state["pid"] is not None:  # the parent, once its child has ended
            state["ended"] = state.get("ended") or os.waitpid(state["pid"], os.WNOHANG)[0] != 0
            return state["ended"]
        if state["reports"] < 3 or not 0 < progress < 1:
            return False
        try:
            if fork_way == "in the callback":
                state["pid"] = os.fork()
            elif fork_way == "in a helper":
                state["pid"] = fork_helper()
            elif fork_way == "over several lines":
                state["pid"] = (
                    os.fork()
                )
            elif fork_way == "StopIteration in the child":
                try:
                    state["pid"] = next(iter(os.fork, 0))
                except StopIteration:
                    state["pid"] = 0
            elif fork_way == "working on the forking line":
                state["pid"] = os.fork(); state["pid"] == 0 and work()
            elif fork_way == "computing on the forking line":
                state["pid"] = os.fork(); state["pid"] == 0 and lw.sub_permanents_fl(LONG)
            if state["pid"] == 0:
                i = 0
                while sigint == "from the parent 0.2 s later" and i < 2_000_000_000:  # work() inline: no call
                    i += 1
                return False
            if sigint == "from the parent 0.2 s later":
                time.sleep(0.2)
                with open(sent_file, "w") as sent:
                    sent.write(repr(time.monotonic()))
                os.kill(state["pid"], signal.SIGINT)
        except KeyboardInterrupt:
            state["raised in"] = "the callback"
            raise
        return False

    report_to(sim, road, callback)
    try:
        call()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "raised in " + state.get("raised in", "the run")
    if os.getpid() != parent:
        heard = time.monotonic() - float(open(sent_file).read()) if os.path.exists(sent_file) else 0.0
        os.write(1, f"child {outcome} | pid {state['pid']} | heard after {heard:.3f}\\n".encode())
        os._exit(0)
    os.write(1, f"parent {outcome}\\n".encode())
""")


@pytest.mark.parametrize("road, fork_way, tools", [
    ("perfect", "in the callback", "free"),
    ("strong", "in the callback", "all taken"),
    ("perfect", "in a helper", "all taken"),
    ("perfect", "over several lines", "free"),
    ("strong", "StopIteration in the child", "free"),
    ("perfect", "working on the forking line", "free"),
    ("strong", "working on the forking line", "all taken"),
    ("perfect", "computing on the forking line", "free"),
])
def test_a_forked_child_hears_a_later_sigint_at_once_wherever_it_works(road, fork_way, tools, tmp_path):
    """The child hears the SIGINT as a child that plain Python forks: Python's handler raises KeyboardInterrupt at
    once, in the child's own code (a loop that makes no call, on the forking line or after it, or its own
    sub-permanents, which stop), whatever the sys.monitoring tool ids. The parent's run goes on until its child has
    ended."""
    # The child used to hold the SIGINT until its statement that forked was over, or, with every tool id taken,
    # until the callback returned: a child working on the forking line, or in a loop with no call, heard nothing.
    child = start_child(CHILD_TAKES_A_SIGINT, road, fork_way, "from the parent 0.2 s later", tools, tmp_path / "sent")
    lines, err = finish(child, 180)
    assert child.returncode == 0 and len(lines) == 2, (lines, err[-3000:])
    where, pid, heard = lines[0].split(" | ")
    assert (where, pid) == ("child raised in the callback", "pid 0"), lines
    assert float(heard.split()[-1]) < 2.0, lines  # at once: the loop alone takes half a minute or more
    assert lines[1] == ("parent raised in the run" if road == "strong" else "parent returned"), lines  # stopped


@pytest.mark.parametrize("road, fork_way", [
    ("perfect", "in the callback"),
    ("strong", "in a helper"),
    ("perfect", "over several lines"),
    ("perfect", "StopIteration in the child"),
])
def test_a_sigint_that_a_later_after_fork_hook_sends_leaves_the_child_knowing_it_is_the_child(road, fork_way,
                                                                                              tmp_path):
    """As in a child that plain Python forks, the KeyboardInterrupt raised in the after-fork hook is ignored there,
    and the child stores the fork's result: it knows it is the child. The SIGINT came after the module's own hook,
    so it stops the run that the child goes on with (a sampler returns its samples, the strong simulator raises)."""
    # The child used to raise the SIGINT at the statement that forked, before it stored the result, when that
    # statement spread over several lines or the child's result came as StopIteration: it took itself for the parent.
    child = start_child(CHILD_TAKES_A_SIGINT, road, fork_way, "at the fork, from a later hook", "free",
                        tmp_path / "sent")
    lines, err = finish(child, 180)
    assert child.returncode == 0 and len(lines) == 2, (lines, err[-3000:])
    stopped = "raised in the run" if road == "strong" else "returned"
    assert lines[0].split(" | ")[:2] == [f"child {stopped}", "pid 0"], lines
    assert "KeyboardInterrupt" in err, err[-3000:]  # Python's note of the exception it ignored in the hook
    assert lines[1] == ("parent raised in the run" if road == "strong" else "parent returned"), lines


# A progress callback that starts a fork pool, whose workers each take a SIGINT at their birth, while a slow
# after-fork hook registered after the module's runs: a worker goes on into its own loop and never comes back to the
# callback, so it drops that SIGINT, as Python drops one taken while it prepares a child, and serves the pool. A
# worker that raised KeyboardInterrupt would unwind through the pool's constructor, the callback and the run into the
# parent's own code, and say so.
POOL_BORN_WITH_A_SIGINT = textwrap.dedent("""
    import multiprocessing, os, signal, sys, time, warnings
    warnings.simplefilter("ignore")  # Python warns when a process with threads forks
    import lumenwarp as lw
    from fork_experiments import endless_call, report_to

    road = sys.argv[1]

    def born():
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.2)

    os.register_at_fork(after_in_child=born)
    sim, call = endless_call(road, 2)
    parent, state = os.getpid(), {"reports": 0, "pool": None}

    def tools_free(_):  # what the module left in the worker: no monitoring tool, no profile function
        taken = [tool for tool in range(6) if sys.monitoring.get_tool(tool) is not None]
        return f"taken {taken} profile {sys.getprofile()}"

    def callback(progress, message):
        state["reports"] += 1
        if state["reports"] == 3:
            with multiprocessing.get_context("fork").Pool(2) as pool:
                state["pool"] = pool.map(abs, range(-3, 1))
                state["tools"] = set(pool.map(tools_free, range(4), chunksize=1))
        return state["pool"] is not None

    report_to(sim, road, callback)
    try:
        call()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "raised"
    print("parent" if os.getpid() == parent else "worker", outcome, state["pool"], *state["tools"], flush=True)
""")


@pytest.mark.parametrize("road", ["perfect", "strong"])
def test_pool_workers_that_a_callback_starts_take_a_sigint_at_their_birth_as_python_does_and_serve_the_pool(road):
    """Python ignores the KeyboardInterrupt raised in the after-fork hook; the workers serve the pool, and the module
    leaves them no monitoring tool id and no profile function."""
    # Each worker used to raise KeyboardInterrupt at the statement that forked it, outside multiprocessing's own
    # handling of a worker's end, and went on as the parent; later, the workers kept a monitoring tool id of the
    # module's for life.
    child = start_child(POOL_BORN_WITH_A_SIGINT, road)
    lines, err = finish(child, 120)
    stopped = "raised" if road == "strong" else "returned"  # the callback's stop
    assert (lines, child.returncode) == ([f"parent {stopped} [3, 2, 1, 0] taken [] profile None"], 0), err[-3000:]


# A user's own sys.monitoring tool counts the events of a progress callback that forks at its third call, and the
# child reports once its run has ended: its counts per call, the tools in use, and the events that other tools have
# on the forking code. The fork is made in the callback, in a helper, or in ways that leave the forking frame by an
# exception or a return; in one row, the child replaces sys.monitoring's functions by ones that raise.
USER_TOOLS = textwrap.dedent("""
    import json, os, sys, warnings
    warnings.simplefilter("ignore")  # Python warns when a process with threads forks
    import lumenwarp as lw
    from fork_experiments import endless_call

    fork_way, kind = sys.argv[1], sys.argv[2]
    monitoring, TOOL = sys.monitoring, 2
    monitoring.use_tool_id(TOOL, "a user's counter")
    event = getattr(monitoring.events, kind)
    counts = [0]
    monitoring.register_callback(TOOL, event, lambda *_: counts.__setitem__(-1, counts[-1] + 1))
    sim, call = endless_call("perfect", 1)
    state = {"pid": None, "reports": 0}

    def fork_helper():
        return os.fork()

    def replace_monitoring_functions():
        def refusing(*_):
            raise MemoryError("refused")
        for name in ["set_local_events", "set_events", "register_callback", "free_tool_id"]:
            setattr(monitoring, name, refusing)

    def callback(progress, message):
        counts.append(0)
        state["reports"] += 1
        if state["reports"] != 3:
            return state["reports"] >= 6
        if fork_way == "in the callback":
            state["pid"] = os.fork()
        elif fork_way == "in a helper":
            state["pid"] = fork_helper()
        elif fork_way == "StopIteration out of the callback":
            return next(iter(os.fork, 0)) and False  # the child's callback raises StopIteration, which ends its run
        elif fork_way == "returned":
            return state.__setitem__("pid", os.fork())
        elif fork_way == "sys.monitoring's functions replaced":
            state["pid"] = os.fork(); state["pid"] == 0 and replace_monitoring_functions()
        return False

    monitoring.set_local_events(TOOL, callback.__code__, event)
    sim.progress_callback = callback
    sim.callback_interval = 0.001
    parent = os.getpid()
    try:
        call()
    except StopIteration:
        pass
    left = [monitoring.get_local_events(tool, code) for tool in range(6) for code in
            (callback.__code__, fork_helper.__code__) if tool != TOOL]
    who = "parent" if os.getpid() == parent else "child"
    line = json.dumps([who, counts[1:7], [monitoring.get_tool(tool) for tool in range(6)], sum(left),
                       sum(monitoring.get_events(tool) for tool in range(6) if tool != TOOL)])
    os.write(1, (line + "\\n").encode())  # one write: parent and child write side by side
    if who == "child":
        os._exit(0)
    os.wait()
""")


@pytest.mark.parametrize("kind", ["INSTRUCTION", "LINE"])
@pytest.mark.parametrize("fork_way", ["in the callback", "in a helper", "StopIteration out of the callback",
                                      "returned", "sys.monitoring's functions replaced"])
def test_a_forked_child_keeps_a_users_tools_as_they_were_however_the_forking_frame_ends(fork_way, kind):
    """The user's tool gets the same events from each call of the callback in the child as in the parent, and once
    the child's run has ended, the tool ids are as the user left them and no other tool has events anywhere."""
    # A watch of the module's, on the forking frames, used to stop a user's INSTRUCTION events for good in the child;
    # a frame left by an exception, or a failing monitoring call, left its tool id taken and the code instrumented.
    child = start_child(USER_TOOLS, fork_way, kind)
    lines, err = finish(child, 120)
    assert child.returncode == 0 and len(lines) == 2, (lines, err[-3000:])
    by_who = {who: rest for who, *rest in map(json.loads, lines)}
    parent_counts, child_counts = by_who["parent"][0], by_who["child"][0]
    # The child's run ends with its third call when its callback raises StopIteration there; a child that replaces
    # sys.monitoring's functions runs more of the third call's line than its parent.
    compared = {"StopIteration out of the callback": [0, 1], "sys.monitoring's functions replaced": [0, 1, 3, 4, 5]}
    calls = compared.get(fork_way, range(6))
    assert len(parent_counts) == 6, lines
    assert [child_counts[call] for call in calls] == [parent_counts[call] for call in calls], lines
    tools = [None, None, "a user's counter", None, None, None]
    assert by_who["parent"][1:] == by_who["child"][1:] == [tools, 0, 0], lines
