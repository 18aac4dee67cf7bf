"""The module in process pools forked from a working parent (the fork start method of multiprocessing, Python
3.12's default on Linux): every forked child draws random numbers of its own, as a new process would, whether or
not the parent had seeded, also when forked from inside a progress callback; children that seed themselves alike
draw alike; and a back-end that a simulator used carries nothing of that simulator into a child. Each case runs
in a child interpreter, which forks in turn."""
import textwrap

import pytest

from child_process import finish, start_child

POOLS = textwrap.dedent("""
    import gc, multiprocessing, sys
    import numpy as np
    import lumenwarp as lw

    lw.Config.compute_max_thread_count = int(sys.argv[1])
    context = multiprocessing.get_context("fork")
    unitary = np.fft.fft(np.eye(4)) / 2  # a balanced 4-mode interferometer
    state = lw.FockState([1, 1, 0, 0])
    source = lw.Source(emission_probability=0.6, multiphoton_component=0.1, indistinguishability=0.8)
    noisy = lw.SVDistribution({lw.NoisyFockState("|{0},{1},0,0>"): 0.5, state: 0.5})

    def draws():
        # Texts: the module's objects do not pickle.
        clifford = lw.Clifford2017()
        clifford.set_unitary(unitary)
        clifford.set_input_state(state)
        simulator = lw.SamplingSimulator(clifford)
        return {
            "Clifford2017.samples": [str(s) for s in clifford.samples(30)],
            "Clifford2017.sample": [str(clifford.sample()) for _ in range(10)],
            "SamplingSimulator with a source": [str(s) for s in simulator.samples(source, state, 30, None)],
            "SamplingSimulator with a noisy input": [str(s) for s in simulator.samples(noisy, 30, None)],
            "SourceSampler": [str(s) for s in source.create_sampler(state).generate_samples(30)],
        }

    # Calling-thread draws: the same after the same seed at any thread count (the samplers' tasks share their
    # work by timing).
    CALLING_THREAD = ["Clifford2017.sample", "SourceSampler"]

    def seed_with(seed):
        if seed is not None:
            lw.set_seed(seed)

    def one_task_each(work):
        barrier.wait(30)  # each worker holds one task until all have one: none draws twice
        return work()

    def in_workers(count, seed=None, work=draws):
        global barrier
        barrier = context.Barrier(count)  # inherited by the workers, forked as the pool starts
        with context.Pool(count, initializer=seed_with, initargs=(seed,)) as pool:
            return pool.map(one_task_each, [work] * count, chunksize=1)

    def distinct(results, kinds=None):
        kinds = kinds or results[0].keys()
        return {kind: len({tuple(result[kind]) for result in results}) for kind in kinds}

    # The parent seeded: its workers, which do not seed, draw neither alike nor what the parent draws.
    lw.set_seed(5)
    workers = in_workers(3)
    lw.set_seed(5)
    print("unseeded", distinct(workers + [draws()]))

    # Workers seeded alike in the pool's initializer draw alike.
    kinds = None if lw.Config.compute_max_thread_count == 1 else CALLING_THREAD
    print("seeded alike", distinct(in_workers(2, seed=7), kinds))

    # A pool forked from inside a simulator's progress callback: at the first report of a run that the back-end
    # serves, before its tasks start, and while the tasks of a run on the simulator's own workers draw.
    clifford = lw.Clifford2017()
    clifford.set_unitary(unitary)
    for heralds, fork_at in [({}, lambda progress: True), ({3: 0}, lambda progress: 0 < progress < 1)]:
        forked = []
        def fork_a_pool(progress, message):
            if not forked and fork_at(progress):
                forked.extend(in_workers(3))
            return False
        simulator = lw.SamplingSimulator(clifford)
        simulator.heralds = heralds
        simulator.progress_callback = fork_a_pool
        simulator.callback_interval = 0.0
        print("run", len(simulator.samples(lw.SVDistribution(state), 200000, None)) > 0)
        print("forked in a callback", distinct(forked))

    # A back-end used directly after a simulator's stopped runs: in a child it reports to no callback and
    # returns every sample asked for, with the simulator's callback unset, or with the simulator collected.
    calls = []
    def direct_use():
        return len(clifford.samples(100000)), len(calls) - before
    def stop_early(progress, message):
        calls.append(progress)
        return progress > 0.0  # the second report stops the run
    for how in ["unset", "collected"]:
        simulator = lw.SamplingSimulator(clifford)
        simulator.callback_interval = 0.001
        simulator.progress_callback = stop_early
        for input_ in [lw.SVDistribution(state), noisy]:  # served by the back-end, then by the simulator's tasks
            print(how, "stopped", len(simulator.samples(input_, 10**8, None)) < 10**8)
        if how == "unset":
            simulator.progress_callback = None
        else:
            del simulator
            gc.collect()
        before = len(calls)
        print(how, "direct", direct_use(), "in children", in_workers(2, work=direct_use))
""")


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("threads", [1, 0], ids=["one thread", "default threads"])
def test_forked_workers_draw_their_own_numbers_and_carry_no_callback(threads):
    child = start_child(POOLS, threads)
    lines, err = finish(child, 120)
    assert child.returncode == 0, err[-3000:]
    all_distinct = {"Clifford2017.samples": 4, "Clifford2017.sample": 4, "SamplingSimulator with a source": 4,
                    "SamplingSimulator with a noisy input": 4, "SourceSampler": 4}
    alike = ({kind: 1 for kind in all_distinct} if threads == 1
             else {"Clifford2017.sample": 1, "SourceSampler": 1})
    assert lines == [
        f"unseeded {all_distinct}",
        f"seeded alike {alike}",
        "run True", f"forked in a callback { {kind: 3 for kind in all_distinct} }",
        "run True", f"forked in a callback { {kind: 3 for kind in all_distinct} }",
        "unset stopped True", "unset stopped True", "unset direct (100000, 0) in children [(100000, 0), (100000, 0)]",
        "collected stopped True", "collected stopped True",
        "collected direct (100000, 0) in children [(100000, 0), (100000, 0)]",
    ]
