"""Results and iterators under an address-space limit: running out of memory raises MemoryError and leaves every
object usable; it never crashes the interpreter. Each sweep runs in child interpreters, since the faults it looks
for (null pointers, double frees, the C library's abort when a thread's storage cannot be allocated) end the
process."""
import re
import textwrap
from math import comb
from concurrent.futures import ThreadPoolExecutor

import pytest

import lumenwarp
from child_process import finish, run_isolated, start_child
from memory_cgroup import memory_cgroup, run_in_cgroup

BACKEND = """
    rng = np.random.default_rng(7)
    unitary, _ = np.linalg.qr(rng.normal(size=(16, 16)) + 1j * rng.normal(size=(16, 16)))
    backend = SLOS_V2()
    backend.set_unitary(unitary)
    backend.set_input_state(FockState([1] * 6 + [0] * 10))
"""

# kind: (set-up, the result built under the limit, its expected length: 54264 output states of 6 photons in 16
# modes). The set-up of the array iterates nothing, so that the first C++ exception of the process (a refused
# allocation) comes under the limit; the back-ends compute nothing before it, so that the first limits are
# too small even for memory that the allocator keeps from before. The states built by Python calls are
# created through their class, the others by result conversions.
KINDS = {
    "list(FSArray)": ("source = FSArray(20, 6); source.generate()", "list(source)", "source.count()"),
    "list(BSSamples)": ("source = BSSamples(list(FSArray(16, 6)))", "list(source)", "len(source)"),
    "list(FSDistribution.items())": (BACKEND + "source = backend.distribution()", "list(source.items())",
                                     "len(source)"),
    "dict(FSDistribution.items())": (BACKEND + "source = backend.distribution()", "dict(source.items())",
                                     "len(source)"),
    "StateVector.samples": ("source = StateVector([1, 0]) + StateVector([0, 1])", "source.samples(100000)",
                            "100000"),
    "FockState(...) objects": ("counts = [1, 0] * 8", "[FockState(counts) for _ in range(100000)]", "100000"),
    "all_amplitudes": (BACKEND, "backend.all_amplitudes()", "54264"),
    "all_probabilities": (BACKEND, "backend.all_probabilities()", "54264"),
    "get_states": (BACKEND + "backend.all_probabilities()", "backend.get_states()", "54264"),
}

# Room above the address space in use, in bytes per element of the result: none at first, then enough for the
# whole result at last.
ROOMS = [0, 8, 16, 32, 64, 96, 128, 192, 256, 384, 512, 1024, 2048]

SWEEP = """
    import resource
    import numpy as np
    Config.compute_max_thread_count = 1
{setup}
    expected = {expected}

    def address_space():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))

    for room in {rooms}:
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + room * expected, resource.RLIM_INFINITY))
        try:
            outcome = "full" if len({result}) == expected else "short"
        except MemoryError:
            outcome = "MemoryError"
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(outcome, "usable" if len({result}) == expected else "broken", flush=True)
"""


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_running_out_of_memory_raises_memory_error_and_leaves_objects_usable(kind):
    setup, result, expected = KINDS[kind]
    script = SWEEP.format(setup="\n".join("    " + line.strip() for line in setup.strip().splitlines()),
                          expected=expected, rooms=ROOMS, result=result)
    # Three runs: where an allocation fails depends on the layout of the address space, which varies.
    with ThreadPoolExecutor(3) as pool:
        runs = list(pool.map(lambda _: run_isolated(script, timeout=300), range(3)))
    for lines in runs:
        assert len(lines) == len(ROOMS)
        assert all(line in ("MemoryError usable", "full usable") for line in lines), lines
        assert lines[0] == "MemoryError usable" and lines[-1] == "full usable", lines


# A new-handler installed before the module's keeps its turn: once the module's reserve is used up, a failed
# allocation calls it. This one makes room by lifting the address-space limit, so the allocation goes through.
PREVIOUS_HANDLER_CHILD = textwrap.dedent("""
    import ctypes, resource

    libstdcxx = ctypes.CDLL("libstdc++.so.6")
    set_new_handler = libstdcxx._ZSt15set_new_handlerPFvvE
    set_new_handler.restype, set_new_handler.argtypes = ctypes.c_void_p, [ctypes.c_void_p]
    calls = []

    @ctypes.CFUNCTYPE(None)
    def make_room():
        calls.append(1)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    set_new_handler(ctypes.cast(make_room, ctypes.c_void_p))
    import lumenwarp as lw

    def address_space():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))

    array = lw.FSArray(30, 6)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (1 << 20), resource.RLIM_INFINITY))
    # 1,623,160 states (13 MB): far beyond the limit and the module's reserve of 8 MiB, yet below the size that
    # the module checks against the memory left before it builds anything, so the allocation itself fails.
    array.generate()
    print(len(calls), array.count(), set_new_handler(None) != ctypes.cast(make_room, ctypes.c_void_p).value)
""")


def test_an_allocation_that_the_reserve_cannot_satisfy_calls_the_new_handler_installed_before_the_module():
    child = start_child(PREVIOUS_HANDLER_CHILD)
    lines, err = finish(child, 120)
    # The handler was called once, and the module's own handler is the one installed (it chains to it).
    assert (lines, child.returncode) == (["1 1623160 True"], 0), err


# The samplers under an address-space limit a little above the process's size, where threads can no longer be
# created: a share whose thread cannot start is drawn on the calling thread, from its own seed. One runner with a
# progress callback draws on a task after a short inline phase, so the same seed gives the same samples wherever
# its share is drawn; with a runner per hardware thread the runners' shares depend on timing, and the samples are
# checked for their count and photon number. Small states keep the draws under the limits quick; 20,000 samples
# are enough that a run's large blocks are mapped apart from the heap, so that under the tightest limit a new
# thread finds no free memory there for its thread-local storage (with a few thousand it still does).
SAMPLER_SWEEP = """
    import numpy as np
    from address_limits import print_outcomes_under_limits
    threads, name = {threads}, {name!r}
    Config.compute_max_thread_count = threads
    photons, modes, count = 2, 4, 20000
    unitary, _ = np.linalg.qr(np.random.default_rng(1).normal(size=(modes, modes)) + 0j)
    state = FockState([1] * photons + [0] * (modes - photons))
    svd = SVDistribution(state)
    source = Source(emission_probability=0.9, multiphoton_component=0.05, indistinguishability=0.9)

    def run():
        set_seed(5)
        clifford = Clifford2017()  # a fresh back-end: a runner's row order carries over from one call to the next
        clifford.set_unitary(unitary)
        clifford.set_input_state(state)
        if name == "Clifford2017.samples":
            return clifford.samples(count)
        sim = SamplingSimulator(clifford)
        sim.heralds = {{modes - 1: 0}}
        if threads == 1:
            sim.progress_callback, sim.callback_interval = (lambda progress, message: False), 0.5
        return sim.samples(svd, count, None) if name.endswith("(svd)") else sim.samples(source, state, count, None)

    def attempt():
        drawn = run()
        # The source's inputs may hold more or fewer photons than the expected input.
        complete = len(drawn) == count and (name.endswith("(source)") or all(s.n == photons for s in drawn))
        outcome = "full" if complete else "short"
        if threads == 1:
            outcome += " same" if [str(s) for s in drawn] == reference else " different"
        return outcome

    reference = [str(s) for s in run()]
    print_outcomes_under_limits([room << 20 for room in {rooms}], attempt)
"""

SAMPLER_NAMES = ("Clifford2017.samples", "SamplingSimulator.samples(svd)", "SamplingSimulator.samples(source)")
SAMPLER_CASES = [(threads, name) for threads in (0, 1) for name in SAMPLER_NAMES]


@pytest.mark.parametrize("threads, name", SAMPLER_CASES)
def test_samplers_draw_on_the_calling_thread_when_threads_cannot_start(threads, name):
    script = SAMPLER_SWEEP.format(threads=threads, name=name, rooms=THREAD_ROOMS)
    with ThreadPoolExecutor(3) as pool:
        runs = list(pool.map(lambda _: run_isolated(script, timeout=300), range(3)))
    # Clifford2017.samples with one runner and no callback draws every sample on the calling thread.
    full = "full same" if threads == 1 else "full"
    for lines in runs:
        assert len(lines) == len(THREAD_ROOMS), lines
        assert all(line in ("MemoryError", full) for line in lines), lines
        assert lines[-1] == full, lines


# kind: (set-up, the call): each on every core, with a fixed seed where it draws.
THREADED = {
    "permanent_fl(22 x 22, 'ryser')": ("matrix = np.random.default_rng(3).normal(size=(22, 22)) / 5",
                                       "lw.permanent_fl(matrix, 'ryser')"),
    "estimate_permanent_cx": ("rng = np.random.default_rng(3)\n"
                              "matrix = rng.normal(size=(12, 12)) + 1j * rng.normal(size=(12, 12))",
                              "(lw.set_seed(11), lw.estimate_permanent_cx(matrix, 400000))[1]"),
    "CircuitOptimizer.optimize": (
        "from circuit_wire import rectangular_template\n"
        "rng = np.random.default_rng(3)\n"
        "target, _ = np.linalg.qr(rng.normal(size=(4, 4)) + 1j * rng.normal(size=(4, 4)))\n"
        "def fit():\n"
        "    optimizer = lw.CircuitOptimizer(target, rectangular_template(4), random_seed=5)\n"
        "    optimizer.set_threshold(-1.0)\n"
        "    optimizer.optimize(16)\n"
        "    return optimizer.fidelity",
        # To 10 digits: the optimizer library's L-BFGS falls back to a small history when the block it asks for
        # (about 20 MB for these 12 variables) cannot be had, which moves a descent's end in its last bits.
        "round(fit(), 10)"),
}

# Room above the address space in use, in MiB: from none to enough for a task per core and their stacks.
THREAD_ROOMS = [0, 1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]

THREAD_SWEEP = """
    import numpy as np
    import lumenwarp as lw
    from address_limits import print_outcomes_under_limits
    lw.Config.compute_max_thread_count = 0
{setup}
    reference = repr({call})
    print_outcomes_under_limits([room << 20 for room in {rooms}],
                                lambda: "same" if repr({call}) == reference else "different")
"""


@pytest.mark.parametrize("kind", sorted(THREADED))
def test_a_task_whose_thread_cannot_start_runs_on_the_calling_thread_with_the_same_bits(kind):
    setup, call = THREADED[kind]
    script = THREAD_SWEEP.format(setup="\n".join("    " + line for line in setup.splitlines()), call=call,
                                 rooms=THREAD_ROOMS)
    with ThreadPoolExecutor(3) as pool:
        runs = list(pool.map(lambda _: run_isolated(script, timeout=300), range(3)))
    for lines in runs:
        assert len(lines) == len(THREAD_ROOMS)
        assert all(line in ("MemoryError", "same") for line in lines), lines
        assert lines[-1] == "same", lines


def test_a_sampler_asked_for_more_samples_than_the_address_space_holds_draws_until_stopped():
    # A billion samples wanted, stopped by the progress callback: the result is reserved for fewer where the
    # address space refuses the full reservation, and the samples drawn come back. Two threads: the allocator's arena
    # of each thread takes 64 MiB of address space, which on a machine of many cores would leave the samples too
    # little of the room, and their growth would be refused.
    lines = run_isolated("""
        import resource, time
        import numpy as np
        from address_limits import address_space
        Config.compute_max_thread_count = 2
        unitary, _ = np.linalg.qr(np.random.default_rng(1).normal(size=(6, 6)) + 0j)
        clifford = Clifford2017()
        clifford.set_unitary(unitary)
        simulator = SamplingSimulator(clifford)
        svd = SVDistribution(FockState([1, 1, 1, 0, 0, 0]))
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (512 << 20), resource.RLIM_INFINITY))
        started = time.monotonic()
        simulator.callback_interval = 0.01
        simulator.progress_callback = lambda progress, message: time.monotonic() - started > 0.2
        drawn = len(simulator.samples(svd, 10**9, None))
        print(0 < drawn < 10**9)
    """)
    assert lines == ["True"]


# (limit, room above use): rooms below the size that a request made once is granted unasked, and one above it.
NEVER_STOPPED_ROOMS = [("RLIMIT_AS", 8 << 20), ("RLIMIT_DATA", 8 << 20), ("RLIMIT_DATA", 24 << 20),
                       ("RLIMIT_AS", 256 << 20)]


@pytest.mark.parametrize("limit, room", NEVER_STOPPED_ROOMS)
def test_a_sampler_never_stopped_is_refused_once_the_samples_drawn_cannot_be_held(limit, room):
    # A progress callback that never asks for a stop: the samples are held as they come, in storage reserved for no
    # more than the room holds, and the first growth of their storage that the room cannot take, whatever its size,
    # ends the call with a MemoryError that says how many were drawn, from the check that refuses samples asked for
    # without a callback. On the back-end's road and the noisy ones.
    lines = run_isolated("import numpy as np\n" + SIMULATOR_SETUP + textwrap.dedent(f"""
        import resource
        from address_limits import print_outcomes_under_limits
        Config.compute_max_thread_count = 2
        roads = [(fresh(), lambda simulator: simulator.samples(svd, 2**31 - 1, None)),
                 (fresh({{3: 0}}), lambda simulator: simulator.samples(svd, 2**31 - 1, None)),
                 (fresh(), lambda simulator: simulator.samples(source, FockState([1, 0, 0, 0]), 2**31 - 1, None))]
        for simulator, road in roads:
            simulator.progress_callback = lambda progress, message: False
            simulator.callback_interval = 0.05
            print_outcomes_under_limits([{room}], lambda: f"{{len(road(simulator))}} samples returned",
                                        resource.{limit}, memory_messages=True)
    """), timeout=300)
    assert len(lines) == 3, lines
    for line, photons in zip(lines, ["1 photons", "up to 1 photons", "up to 2 photons"]):
        refusal = re.match(r"([0-9]+) samples drawn could not be held: ([0-9]+) samples of " + photons +
                           " over 4 modes take about ", line)
        assert refusal and line.endswith(" bytes of memory can hold"), line
        assert 0 < int(refusal[1]) <= int(refusal[2]), line


# A run until stopped whose progress callback sleeps, under address-space and data limits a few tens of MB above the
# process, on roads whose samples hold their photon codes on the heap: the tasks draw on while the callback sleeps,
# and their threads' stacks and allocations take room that the checks did not count, so memory may run out inside a
# sampler's own allocations first. Either way the call ends with the MemoryError that says how many samples were
# drawn: the check's refusal, or how much memory was left when an allocation failed.
SLOW_CALLBACK_ROOMS = [("RLIMIT_AS", 24 << 20), ("RLIMIT_AS", 64 << 20), ("RLIMIT_DATA", 16 << 20)]


@pytest.mark.parametrize("limit, room", SLOW_CALLBACK_ROOMS)
def test_a_sampler_never_stopped_with_a_slow_callback_ends_with_the_samples_drawn(limit, room):
    # The process used to end inside a task ("cannot allocate memory for thread-local data"), its first throw finding
    # no memory for the C++ runtime's thread-local storage, or the call raised a bare std::bad_alloc.
    lines = run_isolated(textwrap.dedent(f"""
        import resource, time
        from address_limits import print_outcomes_under_limits
        from fork_experiments import endless_call
        for road in ["perfect", "noisy", "source"]:
            simulator, call = endless_call(road, 2)
            simulator.progress_callback = lambda progress, message: time.sleep(0.02) or False
            simulator.callback_interval = 0.01
            print_outcomes_under_limits([{room}], lambda: f"{{len(call())}} samples returned", resource.{limit},
                                        memory_messages=True)
    """), timeout=300)
    assert len(lines) == 3, lines
    for line in lines:
        assert re.fullmatch(r"[0-9]+ samples drawn could not be held: .*", line), line
        assert line.endswith((" bytes of memory can hold", " bytes of it left")), line


# ---- The samples of a sampling call, held once --------------------------------------------------------------
# Samples of 3 photons over 6 modes (16 bytes each) on each road: the back-end's own, and the simulator's perfect
# and noisy roads (a partly distinguishable input, a source), without and with a progress callback, on four threads.
SAMPLING_ROADS = """
import numpy as np
unitary, _ = np.linalg.qr(np.random.default_rng(1).normal(size=(6, 6)) + 0j)
state = FockState([1, 1, 1, 0, 0, 0])
Config.compute_max_thread_count = 4

def sampling_call(road, callback=None):
    clifford = Clifford2017()
    clifford.set_unitary(unitary)
    if road == "Clifford2017.samples":
        clifford.set_input_state(state)
        return clifford.samples
    simulator = SamplingSimulator(clifford)
    if callback:
        simulator.progress_callback, simulator.callback_interval = callback, 0.01
    if road == "perfect":
        return lambda count: simulator.samples(SVDistribution(state), count, None)
    if road == "distinguishable":
        svd = SVDistribution({NoisyFockState("|{0},{1},{0},0,0,0>"): 0.6, state: 0.4})
        return lambda count: simulator.samples(svd, count, None)
    return lambda count: simulator.samples(Source(indistinguishability=0.9), state, count, None)

def go_on(progress, message):
    return False
"""

SAMPLING_CASES = [("Clifford2017.samples", False)] + [
    (road, callback) for road in ("perfect", "distinguishable", "source") for callback in (False, True)]


@pytest.fixture(scope="module")
def sampling_peaks():
    # The growth of the resident size at its peak over its size before the call, in a child of its own.
    lines = run_isolated(SAMPLING_ROADS + textwrap.dedent(f"""
        def status(field):
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field + ":"))
        count = 2_000_000
        for road, callback in {SAMPLING_CASES!r}:
            call = sampling_call(road, go_on if callback else None)
            call(20_000)  # the threads and the module's own state set up
            with open("/proc/self/clear_refs", "w") as refs:
                refs.write("5")  # the peak resident size starts again from the resident size
            before = status("VmRSS")
            drawn = len(call(count))
            print(drawn, (status("VmHWM") - before) / (16 * count))
    """), timeout=300)
    return dict(zip(SAMPLING_CASES, (line.split() for line in lines)))


@pytest.mark.parametrize("road, callback", SAMPLING_CASES)
def test_a_sampling_call_holds_its_samples_once_at_its_peak(sampling_peaks, road, callback):
    # The samples drawn were copied once more on the way out: the call's peak was twice its samples.
    drawn, peak = sampling_peaks[road, callback]
    assert int(drawn) == 2_000_000
    assert float(peak) < 1.3


def test_repeated_sampling_calls_with_memory_to_spare_take_no_pages_anew():
    # A million samples (3,906 pages of 4 kB) a call: once the first calls have warmed the allocator up, a call takes
    # the pages that the one before freed, without a fault. A copy of the samples on the way out, or blocks of samples
    # whose pages are given back as they are freed, cost thousands of faults a call, and the kernel's time for them.
    lines = run_isolated(SAMPLING_ROADS + textwrap.dedent("""
        import resource
        for road, callback in [("Clifford2017.samples", None), ("perfect", go_on), ("distinguishable", go_on)]:
            call = sampling_call(road, callback)
            faults = []
            for _ in range(5):
                before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
                assert len(call(1_000_000)) == 1_000_000
                faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
            print(max(faults[2:]), 16 * 1_000_000 // resource.getpagesize())
    """), timeout=300)
    assert len(lines) == 3, lines
    for line in lines:
        faults, pages = map(int, line.split())
        assert faults < pages // 16, line


@pytest.mark.parametrize("road", ["Clifford2017.samples", "distinguishable"])
def test_a_sampling_call_in_a_memory_cgroup_a_little_above_its_samples_returns_them(road):
    # 4,000,000 samples (64 MB) in a memory cgroup 1.4 times their size above what the process holds: the kernel ended
    # the process when they were copied on the way out.
    with memory_cgroup("lumenwarp-samples") as group:
        if group is None:
            pytest.skip("no memory cgroup can be made here")
        code, lines, err = run_in_cgroup(group, SAMPLING_ROADS + textwrap.dedent(f"""
            from memory_cgroup import limit_above_use
            call = sampling_call({road!r})
            call(20_000)
            limit_above_use(int(1.4 * 16 * 4_000_000))
            print(len(call(4_000_000)))
        """))
    assert (code, lines) == (0, ["4000000"]), err[-3000:]


def test_in_a_tight_memory_cgroup_calls_with_a_slow_callback_hold_as_many_samples_as_one_with_a_quick_one():
    # Calls until stopped in a memory cgroup 17.5 MiB above what the process holds: each ends when the growth of its
    # samples' storage is refused. A callback that sleeps 100 ms every 10 ms lets the tasks fill blocks up to the
    # storage meanwhile: the blocks freed once moved must give their pages back, as must the storage outgrown and
    # what the calls before left to the allocator, or the pages they keep count against the growth's check, which
    # then refuses it at half the samples, or at a few thousand by the third call.
    with memory_cgroup("lumenwarp-samples") as group:
        if group is None:
            pytest.skip("no memory cgroup can be made here")
        code, lines, err = run_in_cgroup(group, SAMPLING_ROADS + textwrap.dedent("""
            import re, time
            from memory_cgroup import limit_above_use
            call = sampling_call("perfect", go_on)
            call(20_000)
            limit_above_use(int(17.5 * 2**20))
            slow = sampling_call("perfect", lambda progress, message: time.sleep(0.1) or False)
            for run in [call] + [slow] * 3:
                try:
                    print(len(run(10**9)), "samples returned")
                except MemoryError as error:
                    print(re.match("([0-9]+) samples drawn could not be held: ", str(error))[1])
        """))
    assert code == 0, err[-3000:]
    assert len(lines) == 4 and all(line.isdigit() for line in lines), lines
    quick, *slow = map(int, lines)
    assert all(held >= 0.9 * quick for held in slow), lines


# Results whose size is known before anything is built, under an address-space limit a few hundred MB above the
# process: the largest case of each kind that fits is built and equals the result built without a limit; one
# that does not fit is refused at once, before its memory is taken, with a MemoryError that names the request.
# kind: (set-up, a call that fits, a call that does not, the start of the refusal's message).
TWO_WAYS = """
    v = StateVector([1, 0]) + StateVector([0, 1])
    d = FSDistribution({FockState([1, 0]): 0.5, FockState([0, 1]): 0.5})
    f = FSFunction({FockState([1, 0]): 0.5, FockState([0, 1]): -0.5})
    s = SVDistribution({StateVector([1, 0]): 0.5, StateVector([0, 1]): 0.5})
"""
SPACE = """
    def uniform(modes, photons):
        array = FSArray(modes, photons)
        return array, [1.0 / array.count()] * array.count()
    small, large = uniform(10, 4), uniform(16, 6)
    distributions = FSDistribution(*small), FSDistribution(*large)
    functions = FSFunction(*small), FSFunction(*large)
"""
RESULTS_KNOWN_FIRST = {
    "FSDistribution power": (TWO_WAYS, "d ** 21", "d ** 22",
                             "Tensor power 22 of 2 entries gives up to 2^22 entries, about "),
    "FSFunction power": (TWO_WAYS, "f ** 21", "f ** 22",
                         "Tensor power 22 of 2 entries gives up to 2^22 entries, about "),
    "StateVector power": (TWO_WAYS, "v ** 21", "v ** 22",
                          "Tensor power 22 of 2 components gives up to 2^22 components, about "),
    "SVDistribution power": (TWO_WAYS, "s ** 19", "s ** 22",
                             "Tensor power 22 of 2 state vectors gives up to 2^22 state vectors, about "),
    "FSDistribution list product": (TWO_WAYS, "FSDistribution.list_tensor_product([d] * 21)",
                                    "FSDistribution.list_tensor_product([d] * 40)",
                                    "Tensor product of 40 factors holds up to 1.1e+12 entries, about "),
    "SVDistribution list product": (TWO_WAYS, "SVDistribution.list_tensor_product([s] * 19)",
                                    "SVDistribution.list_tensor_product([s] * 40)",
                                    "Tensor product of 40 distributions holds up to 1.1e+12 state vectors, about "),
    "FSDistribution product": (SPACE, "distributions[0] * distributions[0]", "distributions[1] * distributions[1]",
                               "Tensor product of 54264 and 54264 entries holds up to 2.94e+09 entries, about "),
    "FSFunction product": (SPACE, "functions[0] * functions[0]", "functions[1] * functions[1]",
                           "Tensor product of 54264 and 54264 entries holds up to 2.94e+09 entries, about "),
    "SVDistribution product": (
        SPACE + "    small, large = (SVDistribution({StateVector(s): p[0] for s in a}) for a, p in (small, large))\n",
        "small * small", "large * large",
        "Tensor product of 54264 and 54264 state vectors holds up to 2.94e+09 state vectors, about "),
    "merge product": (SPACE, "FSDistribution.tensor_product(distributions[0], distributions[0], True)",
                      "FSDistribution.tensor_product(distributions[1], distributions[1], True)",
                      "Merge product of 54264 and 54264 entries holds up to 1.74e+07 entries, about "),
    "partition": ("", "FockState([1] * 20).partition([10])", "FockState([1] * 40).partition([20])",
                  f"Partition of |{','.join(['1'] * 40)}> into groups of 20 holds up to 1.38e+11 lists, about "),
    "StateVector.samples": (TWO_WAYS, "(set_seed(3), v.samples(10 ** 5))[1]", "v.samples(10 ** 7)",
                            "A list of 10000000 samples of a state vector holds up to 1e+07 states, about "),
    "SVDistribution.sample": (TWO_WAYS, "(set_seed(3), s.sample(10 ** 5))[1]", "s.sample(10 ** 7)",
                              "A list of 10000000 samples of a distribution holds up to 1e+07 state vectors, about "),
    "FSArray.generate": ("", "(lambda a: (a.generate(), list(a))[1])(FSArray(20, 6))", "FSArray(24, 16).generate()",
                         "FsArray of 24 modes and 16 photons holds up to 3.77e+10 states, about 6.03e+11 bytes"),
    # |3,1> through a balanced beam splitter brings 0 to 4 photons to the layered detector of mode 0: the law of 4
    # photons, which cannot be held, is checked before those of 2 and 3 are enumerated (the law of 3 photons over 8
    # layers takes some 230 MB).
    "BSLayeredPPNR laws, largest first": ("""
        import struct
        import numpy as np
        def split(layers):
            detector = b"\\x10" + bytes([layers]) + b"\\x19" + struct.pack("<d", 0.5)
            backend = SLOS_V2()
            backend.set_unitary(np.array([[1, 1], [1, -1]]) / np.sqrt(2))
            simulator = StrongSimulator(backend)
            simulator.set_detectors([b"\\x0a" + bytes([len(detector)]) + detector, b""])
            return dict(simulator.probs_svd(SVDistribution(FockState([3, 1]))).items())
        """, "split(6)", "split(8)",
        "The law of a detector of 8 beam-splitter layers for 4 photons enumerates up to 1.83e+08 arrangements over "
        "256 outputs, about "),
}

TWO_WAYS_CHILD = """
    import resource
    from address_limits import address_space
{setup}
    def peak():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmPeak"))

    def under_limit(call):
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (320 << 20), resource.RLIM_INFINITY))
        try:
            return call()
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    before = peak()
    try:
        under_limit(lambda: {refused})
        print("built")
    except MemoryError as error:
        print(error)
    print((peak() - before) >> 20)
    built = under_limit(lambda: {fits})
    print(built == {fits})
"""


@pytest.mark.parametrize("kind", sorted(RESULTS_KNOWN_FIRST))
def test_a_result_known_before_it_is_built_is_refused_at_once_when_it_cannot_be_held_and_built_when_it_can(kind):
    setup, fits, refused, message = RESULTS_KNOWN_FIRST[kind]
    script = TWO_WAYS_CHILD.format(setup=textwrap.indent(textwrap.dedent(setup), "    "), fits=fits, refused=refused)
    refusal, growth_mib, same = run_isolated(script, timeout=300)
    assert refusal.startswith(message) and refusal.endswith("bytes of memory can hold"), refusal
    assert int(growth_mib) < 16  # refused before its memory was taken
    assert same == "True"


def test_a_product_with_a_threshold_counts_the_entries_it_keeps_rather_than_all_it_could():
    # 30 factors of {0.9, 0.1}: a threshold of 1e-7 keeps the 768,212 products with at most 6 factors of 0.1,
    # about 100 MB, well inside the limit, although the threshold alone would allow 10^7 entries, which would
    # not fit; 1e-10 keeps those with at most 9, 2.3e7 entries, which do not fit either.
    lines = run_isolated(TWO_WAYS_CHILD.format(setup=textwrap.indent(textwrap.dedent("""
        d = FSDistribution({FockState([1, 0]): 0.9, FockState([0, 1]): 0.1})
        product = lambda threshold: FSDistribution.list_tensor_product([d] * 30, prob_threshold=threshold)
    """), "    "), fits="len(product(1e-7))", refused="product(1e-10)"), timeout=300)
    assert lines[0].startswith("Tensor product of 30 factors holds up to 1.07e+09 entries, about "), lines
    assert lines[2] == "True"
    assert sum(comb(30, j) for j in range(7)) == 768212


# The tensor powers near their peak: the growth of the address space while one is built without a limit, measured in
# a child of its own, then limits a little below and a little above it. Below, the power is refused at once with its
# message; from a few percent above, it is built as without a limit: the estimate follows the peak from above.
# kind: (the operand x, the power)
POWERS = {
    "StateVector": ("x = StateVector([1, 0]) + StateVector([0, 1])", 18),
    "StateVector of three terms": ("x = StateVector([1, 0, 0]) + StateVector([0, 1, 0]) + StateVector([0, 0, 1])",
                                   11),
    "FSDistribution": ("x = FSDistribution({FockState([1, 0]): 0.5, FockState([0, 1]): 0.5})", 18),
    "FSFunction": ("x = FSFunction({FockState([1, 0]): 0.5, FockState([0, 1]): -0.5})", 18),
    "SVDistribution of two states": ("x = SVDistribution({StateVector([1, 0]): 0.5, StateVector([0, 1]): 0.5})", 18),
    "SVDistribution of a superposition": ("x = SVDistribution({StateVector([1, 0]) + StateVector([0, 1]): 1.0})", 17),
}

POWER_PEAK_CHILD = """
    from address_limits import address_space, status_bytes
    {operand}
    before = address_space()
    x ** {k}
    print(status_bytes("VmPeak") - before)
"""

POWER_NEAR_PEAK_CHILD = """
    from address_limits import print_outcomes_under_limits
    {operand}
    def attempt():
        try:
            return "built" if x ** {k} == reference else "different"
        except MemoryError as error:
            return "refused" if str(error).startswith("Tensor power {k} of ") else "failed late"
    reference = x ** {k}
    print_outcomes_under_limits({rooms}, attempt)
"""

POWER_FACTORS = (0.9, 0.97, 1.06, 1.2)


@pytest.fixture(scope="module")
def power_peaks():
    def peak(kind):
        operand, k = POWERS[kind]
        return int(run_isolated(POWER_PEAK_CHILD.format(operand=operand, k=k), timeout=300)[0])
    with ThreadPoolExecutor(3) as pool:
        return dict(zip(POWERS, pool.map(peak, POWERS)))


@pytest.mark.parametrize("kind", POWERS)
def test_a_tensor_power_is_refused_below_its_peak_and_built_a_little_above(power_peaks, kind):
    operand, k = POWERS[kind]
    rooms = [int(power_peaks[kind] * factor) for factor in POWER_FACTORS]
    assert rooms[0] > 16 << 20  # large enough to be checked
    lines = run_isolated(POWER_NEAR_PEAK_CHILD.format(operand=operand, k=k, rooms=rooms), timeout=300)
    assert lines == ["refused", "refused", "built", "built"], (lines, rooms)


def test_a_power_is_refused_at_once_under_a_data_limit():
    # The data limit (RLIMIT_DATA) counts the private writable mappings: 64 MiB above those in use cannot hold the
    # 116 MB that v ** 20 takes.
    lines = run_isolated("""
        import resource
        from address_limits import print_outcomes_under_limits, status_bytes
        v = StateVector([1, 0]) + StateVector([0, 1])
        before = status_bytes("VmPeak")
        def attempt():
            try:
                return f"built {len(v ** 20)}"
            except MemoryError as error:
                return f"{error} | grew by {(status_bytes('VmPeak') - before) >> 20} MiB"
        print_outcomes_under_limits([64 << 20], attempt, resource.RLIMIT_DATA)
    """)
    refusal, growth = lines[0].split(" | ")
    assert refusal.startswith("Tensor power 20 of 2 components gives up to 2^20 components, about "), lines
    assert refusal.endswith(" bytes of memory can hold"), lines
    assert growth == "grew by 0 MiB"


# A count that stopped as soon as what it found passed the room knows only that the request takes more: its figure
# says "more than" rather than "about", and is at least the room.
def test_a_count_stopped_at_the_room_gives_its_bytes_as_a_lower_bound():
    lines = run_isolated("""
        import resource
        from address_limits import print_outcomes_under_limits
        source = Source(emission_probability=0.9, multiphoton_component=0.05, indistinguishability=0.9)
        def attempt():
            try:
                return f"built {len(source.generate_distribution(FockState([12]), 0))}"
            except MemoryError as error:
                return str(error)
        print_outcomes_under_limits([64 << 20], attempt)
    """)
    assert lines[0].startswith("Source distribution of |12> holds up to 6.71e+07 states, more than "), lines
    bound, room = re.fullmatch(r".*, more than ([0-9.e+]+) bytes, more than the ([0-9.e+]+) bytes of memory can hold",
                               lines[0]).groups()
    assert float(bound) >= float(room)


# A count against a room below the size that is built without a check (16 MiB) goes on to that size, as the check
# judges it, and is refused there: it used to stop early, pass the check and count again, forever.
def test_a_count_against_a_room_below_the_unchecked_size_ends():
    lines = run_isolated("""
        from address_limits import print_outcomes_under_limits
        source = Source(0.9, 0.02, 0.9, 0.3)
        def attempt():
            try:
                return f"built {len(source.generate_distribution(FockState([7]), 0))}"
            except MemoryError as error:
                return str(error)
        print_outcomes_under_limits([1 << 20, 8 << 20], attempt)
    """, timeout=60)
    assert len(lines) == 2, lines
    for line in lines:
        assert line.startswith("Source distribution of |7> holds up to 4.51e+04 states, more than "), line


# A mask's count against a room below the unchecked size goes on, as the check judges it, to where it is refused:
# it used to stop below that size and pass, and the walk then failed late with a bare std::bad_alloc.
@pytest.mark.parametrize("limit", ["RLIMIT_AS", "RLIMIT_DATA"])
def test_a_masked_request_against_a_room_below_the_unchecked_size_is_refused_at_once(limit):
    lines = run_isolated("import numpy as np" + BACKEND_SETUP + f"""
import resource
from address_limits import print_outcomes_under_limits
slap = backend('SLAP', 20, 10, mask='1' + '*' * 19)
def attempt():
    try:
        return f"built {{len(slap.all_probabilities())}}"
    except MemoryError as error:
        return str(error)
print_outcomes_under_limits([4 << 20, 12 << 20], attempt, resource.{limit})
""", timeout=60)
    assert len(lines) == 2, lines
    for line in lines:
        assert line.startswith("SLAP probabilities of 10 photons over 20 modes hold up to 20030010 states, more than "), line


# A refusal names the count asked for as it was given, whatever its size.
SAMPLE_COUNTS = {
    "SVDistribution.sample": ("SVDistribution({StateVector([1, 0]): 0.5, StateVector([0, 1]): 0.5}).sample(2**62)",
                              "A list of 4611686018427387904 samples of a distribution holds up to 4.61e+18 state "
                              "vectors, about "),
    "FSDistribution.sample": ("FSDistribution({FockState([1, 0]): 0.5, FockState([0, 1]): 0.5}).sample(2**62)",
                              "A list of 4611686018427387904 samples of a distribution holds up to 4.61e+18 states, "
                              "about "),
    "StateVector.samples": ("(StateVector([1, 0]) + StateVector([0, 1])).samples(2**62)",
                            "A list of 4611686018427387904 samples of a state vector holds up to 4.61e+18 states, "
                            "about "),
}


@pytest.mark.parametrize("name", SAMPLE_COUNTS)
def test_a_refused_list_of_samples_names_the_count_asked_for(name):
    call, message = SAMPLE_COUNTS[name]
    with pytest.raises(MemoryError) as refusal:
        eval(call, vars(lumenwarp))
    assert str(refusal.value).startswith(message), refusal.value
    assert str(refusal.value).endswith(" bytes of memory can hold"), refusal.value


# ---- Requests whose size is known before anything is built -------------------------------------------------
# Each is refused at once with a MemoryError that says what is too large, when it cannot be held; what fits is
# built as without a limit. A case: its set-up (a function `fresh()` that builds every object anew, so that
# nothing a first call computed serves the next), a call that fits under the limit, a call that does not, and
# the start of the refusal's message. The limit leaves REQUEST_ROOM above the address space in use.

REQUEST_ROOM = 256 << 20

UNITARY = "unitary, _ = np.linalg.qr(np.random.default_rng(1).normal(size=({m}, {m})) + 0j)"

CLIFFORD_SETUP = UNITARY.format(m=4) + """
def fresh():
    clifford = Clifford2017()
    clifford.set_unitary(unitary)
    clifford.set_input_state(FockState([1, 0, 0, 0]))
    return clifford
"""

SIMULATOR_SETUP = UNITARY.format(m=4) + """
svd = SVDistribution(FockState([1, 0, 0, 0]))
source = Source(emission_probability=0.9, multiphoton_component=0.05, indistinguishability=0.9)
def fresh(heralds={}):
    clifford = Clifford2017()
    clifford.set_unitary(unitary)
    simulator = SamplingSimulator(clifford)
    simulator.heralds = heralds
    return simulator
"""

LAYERED_SETUP = """
def layered(layers):
    detector = b"\\x10" + bytes([layers]) + b"\\x19" + struct.pack("<d", 0.5)
    return b"\\x0a" + bytes([len(detector)]) + detector
def strong(layers):
    backend = SLOS_V2()
    backend.set_unitary(np.eye(1, dtype=complex))
    simulator = StrongSimulator(backend)
    simulator.set_detectors([layered(layers)])
    return dict(simulator.probs_svd(SVDistribution(FockState([4]))).items())
def sampled(layers, threads=1):
    Config.compute_max_thread_count = threads
    clifford = Clifford2017()
    clifford.set_unitary(np.eye(2, dtype=complex))
    simulator = SamplingSimulator(clifford)
    simulator.set_detectors([layered(layers), layered(layers)])
    return simulator.samples(SVDistribution(FockState([4, 0])), 2000, None)
"""

SAMPLES_REFUSED = r"2147483647 samples of 1 photons over 4 modes take about [0-9.e+]+ bytes, more than the"

# The exact back-ends over a discrete Fourier transform of m modes, one photon in each of the first n modes; the SLAP
# sampler drawing 1000 samples of the same.
BACKEND_SETUP = """
def dft(m):
    return np.exp(2j * np.pi * np.outer(np.arange(m), np.arange(m)) / m) / np.sqrt(m)
def backend(kind, m, n, mask=None, backward=False, configurator=False):
    backend = globals()[kind]()
    backend.set_unitary(dft(m))
    if configurator:
        backend.add_feed_forward_config(ConfiguratorMap(0, 0, 1, {(1,): np.eye(2)}, np.eye(2)))
    if mask:
        backend.set_mask(FSMask(m, n, [mask]))
    if backward:
        backend.set_backward(True)
    backend.set_input_state(FockState([1] * n + [0] * (m - n)))
    return backend
def sampled(m, n):
    sampler = SLAPSampler()
    sampler.set_unitary(dft(m))
    return sampler.sampling(FockState([1] * n + [0] * (m - n)), 1000)
"""

# The output states of 12 photons over 20 modes: 141,120,525 amplitudes take 2.26 GB; those of 9 photons over 18
# modes (3,124,550) take 50 MB, their distribution 360 MB. What the call that fits leaves in the allocator's heap
# may leave too little room for the layers of the one refused after it: either refusal names the request.
BACKEND_REQUESTS = {
    "SLOS_V3 layers": ("backend('SLOS_V3', 18, 9).all_probabilities()",
                       "backend('SLOS_V3', 20, 12).all_probabilities()",
                       r"SLOS_V3 layers of 12 photons over 20 modes hold up to 141120525 states, about [0-9.e+]+"),
    # Under a mask the tables' size is known once the walk has counted what the mask keeps.
    "SLOS_V3 tables under a mask, backward": (
        "backend('SLOS_V3', 18, 9, mask='1' + '*' * 17, backward=True).all_probabilities()",
        "backend('SLOS_V3', 18, 10, mask='1' + '*' * 17, backward=True).all_probabilities()",
        r"SLOS_V3 (tables|layers|probabilities) of 10 photons over 18 modes hold up to [0-9]+ states, about"),
    "SLOS_V3 distribution": ("backend('SLOS_V3', 16, 9).distribution()", "backend('SLOS_V3', 18, 9).distribution()",
                             r"SLOS_V3 (layers|distribution) of 9 photons over 18 modes holds? up to 3124550 states"),
    "SLOS_V3 output states": ("backend('SLOS_V3', 18, 9).get_states()", "backend('SLOS_V3', 20, 9).get_states()",
                              r"SLOS_V3 output states of 9 photons over 20 modes hold up to 6906900 states, about"),
    "SLOS_V2 output states": ("backend('SLOS_V2', 18, 9).get_states()", "backend('SLOS_V2', 20, 9).get_states()",
                              r"SLOS_V2 output states of 9 photons over 20 modes hold up to 6906900 states, about"),
    "SLOS distribution": ("backend('SLOS', 16, 9).distribution()", "backend('SLOS', 18, 9).distribution()",
                          r"SLOS (layers|distribution) of 9 photons over 18 modes holds? up to 3124550 states, about"),
    "SLAP amplitudes": ("backend('SLAP', 18, 9).all_probabilities()", "backend('SLAP', 20, 12).all_probabilities()",
                        r"SLAP amplitudes of 12 photons over 20 modes hold up to 141120525 states, about"),
    "SLAP amplitudes, feed-forward": (
        "backend('SLAP', 18, 8, configurator=True).all_amplitudes()",
        "backend('SLAP', 20, 12, configurator=True).all_amplitudes()",
        r"SLAP amplitudes of 12 photons over 20 modes hold up to 141120525 states, about"),
    # The mask keeps 13,123,110 of the 54,627,300 states: counted until the count no longer fits, the whole space
    # is named, and the bytes of the count so far are a lower bound.
    "SLAP probabilities under a mask": (
        "backend('SLAP', 18, 9, mask='1' + '*' * 17).all_probabilities()",
        "backend('SLAP', 20, 11, mask='1' + '*' * 19).all_probabilities()",
        r"SLAP probabilities of 11 photons over 20 modes hold up to 54627300 states, more than [0-9.e+]+ bytes, "
        r"more than the"),
    "SLAP distribution": ("backend('SLAP', 16, 9).distribution()", "backend('SLAP', 18, 9).distribution()",
                          r"SLAP (amplitudes|distribution) of 9 photons over 18 modes holds? up to 3124550 states"),
    "SLAPSampler counts": ("sampled(18, 10)", "sampled(20, 12)",
                           r"SLAPSampler counts of 12 photons over 20 modes hold up to 141120525 states, about"),
}

# name: (set-up, call that fits, call that does not, start of the refusal)
SIZED_REQUESTS = {
    "Clifford2017.samples": (CLIFFORD_SETUP, "fresh().samples(3_000_000)", "fresh().samples(2**31 - 1)",
                             SAMPLES_REFUSED),
    "SamplingSimulator.samples(svd)": (SIMULATOR_SETUP, "fresh().samples(svd, 3_000_000, None)",
                                       "fresh().samples(svd, 2**31 - 1, None)", SAMPLES_REFUSED),
    # The count that must fit is the smaller bound.
    "SamplingSimulator.samples(svd), capped by the shots": (
        SIMULATOR_SETUP, "fresh().samples(svd, 2**31 - 1, 1_500_000)", "fresh().samples(svd, 2**31 - 1, 2**31 - 1)",
        SAMPLES_REFUSED),
    "SamplingSimulator.samples(svd), heralded": (
        SIMULATOR_SETUP, "fresh({3: 0}).samples(svd, 1_200_000, None)", "fresh({3: 0}).samples(svd, 2**31 - 1, None)",
        r"2147483647 samples of up to 1 photons over 4 modes take about"),
    "SamplingSimulator.samples(source)": (
        SIMULATOR_SETUP, "fresh().samples(source, FockState([1, 0, 0, 0]), 1_200_000, None)",
        "fresh().samples(source, FockState([1, 0, 0, 0]), 2**31 - 1, None)",
        r"2147483647 samples of up to 2 photons over 4 modes take about"),
    "SourceSampler.generate_samples": (
        SIMULATOR_SETUP + "sampler = source.create_sampler(FockState([1, 0, 1, 0]), 0)",
        "sampler.generate_samples(60_000)", "sampler.generate_samples(10**9)",
        r"1000000000 noisy input states of up to 4 photons take about"),
    # Under a mask that leaves one output, the layers keep their full size (1,081,575 states at 18 modes and 8
    # photons, 20,030,010 at 20 modes and 10).
    "SLOS_V2 layers": ("""
        def fresh(m, n):
            unitary, _ = np.linalg.qr(np.random.default_rng(1).normal(size=(m, m)) + 0j)
            backend = SLOS_V2()
            backend.set_unitary(unitary)
            backend.set_input_state(FockState([1] * n + [0] * (m - n)))
            backend.set_mask(FSMask(m, n, ["1" * n + "0" * (m - n)]))
            return backend
        """, "fresh(18, 8).all_probabilities()", "fresh(20, 10).all_probabilities()",
        r"SLOS_V2 layers of 10 photons over 20 modes hold up to 20030010 states, about [0-9.e+]+ bytes, more than"),
    "BSLayeredPPNR law, StrongSimulator": (
        LAYERED_SETUP, "strong(6)", "strong(8)",
        r"The law of a detector of 8 beam-splitter layers for 4 photons enumerates up to 1.83e\+08 arrangements over "
        r"256 outputs, about [0-9.e+]+ bytes, more than the"),
    # Four workers sample: the law is enumerated on a worker's thread, and its refusal ends the call.
    "BSLayeredPPNR law, SamplingSimulator": (
        LAYERED_SETUP, "sampled(6)", "sampled(8, threads=4)",
        r"The law of a detector of 8 beam-splitter layers for 4 photons enumerates"),
    **{name: (BACKEND_SETUP, fits, refused, message) for name, (fits, refused, message) in BACKEND_REQUESTS.items()},
}

SIZED_REQUEST_CHILD = """
    import resource, struct
    import numpy as np
    from address_limits import address_space
    Config.compute_max_thread_count = 1
{setup}
    def fitting():
        set_seed(3)
        return {fits}
    reference = fitting()
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + {room}, resource.RLIM_INFINITY))
    try:
        built = "same" if fitting() == reference else "different"
    except MemoryError as error:
        built = f"refused: {{error}}"
    try:
        {refused}
        refusal = "accepted"
    except MemoryError as error:
        refusal = str(error)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(built)
    print(refusal)
"""


def sized_request_script(name, room):
    setup, fits, refused, _ = SIZED_REQUESTS[name]
    setup = textwrap.indent(textwrap.dedent(setup).strip(), "    ")
    return SIZED_REQUEST_CHILD.format(setup=setup, fits=fits, refused=refused, room=room)


@pytest.fixture(scope="module")
def sized_request_outcomes():
    with ThreadPoolExecutor(3) as pool:
        runs = pool.map(lambda name: run_isolated(sized_request_script(name, REQUEST_ROOM), timeout=300),
                        SIZED_REQUESTS)
        return dict(zip(SIZED_REQUESTS, runs))


@pytest.mark.parametrize("name", SIZED_REQUESTS)
def test_a_request_that_cannot_be_held_is_refused_at_once_and_one_that_fits_is_built(sized_request_outcomes, name):
    built, refusal = sized_request_outcomes[name]
    assert built == "same"
    assert re.match(SIZED_REQUESTS[name][3], refusal), refusal
    assert refusal.endswith(" bytes of memory can hold"), refusal


# Near the edge, under limits a little below and a little above what the estimate asks: each call is either
# refused at once (its message) or built whole as without a limit, never failing late; the largest limit builds.
# name: (call, its estimated peak in MiB)
EDGE_CASES = {
    # 2,000,000 samples of 16 bytes, and what the run and its one share hold (about 32.4 MB used).
    "Clifford2017.samples": ("fresh().samples(2_000_000)", 32),
    # 1,081,575 amplitudes, their probabilities and their Python list (64.6 bytes each, 66.7 MiB used).
    "SLOS_V3 layers": ("backend('SLOS_V3', 18, 8).all_probabilities()", 67),
    # 735,471 accepted states of 3,124,550: their amplitudes appended, probabilities and list (50 MiB used).
    "SLAP probabilities under a mask": ("backend('SLAP', 18, 9, mask='1' + '*' * 17).all_probabilities()", 51),
    # The arrays, maps and path sums of 1,307,504 states and their distribution (184 MiB used, 190 estimated).
    "SLOS distribution": ("backend('SLOS', 16, 9).distribution()", 190),
    "SamplingSimulator.samples(svd), heralded": ("fresh({3: 0}).samples(svd, 2_000_000, None)", 32),
    # 766,480 and 52,360 arrangements at the last two layers: 56 MiB estimated, about 51 used.
    "BSLayeredPPNR law, StrongSimulator": ("strong(6)", 56),
}


@pytest.mark.parametrize("name", EDGE_CASES)
def test_near_the_edge_a_request_is_refused_at_once_or_built_whole(name):
    call, estimate = EDGE_CASES[name]
    setup = SIZED_REQUESTS[name][0]
    script = """
        import resource, struct
        import numpy as np
        from address_limits import print_outcomes_under_limits
        Config.compute_max_thread_count = 1
{setup}
        def run():
            set_seed(3)
            return {call}
        reference = run()
        def attempt():
            try:
                return "same" if run() == reference else "different"
            except MemoryError as error:
                return f"refused {{error}}" if str(error).endswith("bytes of memory can hold") else "failed late"
        print_outcomes_under_limits([int(room * 2**20) for room in {rooms}], attempt)
    """.format(setup=textwrap.indent(textwrap.dedent(setup).strip(), " " * 8), call=call,
               rooms=[estimate * factor for factor in (0.5, 0.8, 0.95, 1.05, 1.2, 1.5, 2.0)])
    lines = run_isolated(script, timeout=300)
    assert len(lines) == 7, lines
    assert all(line == "same" or line.startswith("refused ") for line in lines), lines
    assert lines[0].startswith("refused ") and lines[-1] == "same", lines
    # Once built, built under every larger limit.
    assert lines[lines.index("same"):] == ["same"] * (7 - lines.index("same")), lines


def test_the_largest_law_checked_first_is_one_that_the_detection_asks_for():
    # Mode 0 heralds one photon: |0,0,4> fails its herald before its third mode is detected, so the law of 4 photons
    # (14 GB over 8 layers) is never asked for, and the check of the largest law leaves it out too: only the law of 2
    # photons, for |1,0,2>, is enumerated.
    lines = run_isolated("""
        import resource, struct
        import numpy as np
        from address_limits import address_space
        detector = b"\\x10" + bytes([8]) + b"\\x19" + struct.pack("<d", 0.5)
        backend = SLOS_V2()
        backend.set_unitary(np.eye(3, dtype=complex))
        simulator = StrongSimulator(backend)
        simulator.set_detectors([b"", b"", b"\\x0a" + bytes([len(detector)]) + detector])
        simulator.heralds = {0: 1}
        svd = SVDistribution({StateVector(FockState([0, 0, 4])): 0.5, StateVector(FockState([1, 0, 2])): 0.5})
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (256 << 20), resource.RLIM_INFINITY))
        print(sorted((str(state), p) for state, p in simulator.probs_svd(svd).items()))
    """)
    # Two photons over 256 outputs fire one output with probability 1/256.
    assert lines == [str([("|1,0,1>", 1 / 256), ("|1,0,2>", 255 / 256)])]


def test_a_herald_that_stops_the_detection_stops_the_check_of_the_laws_after_it():
    # Mode 0's detector of 1 layer has two outputs: it never fires 3 (its law holds 0 there), nor 4 from 3 photons.
    # Either herald stops |3,4> at mode 0, so the law of 4 photons over the 8 layers of mode 1 (14 GB) is neither
    # enumerated nor checked, and the result is refused as empty.
    lines = run_isolated("""
        import resource, struct
        import numpy as np
        from address_limits import address_space
        def layered(layers):
            detector = b"\\x10" + bytes([layers]) + b"\\x19" + struct.pack("<d", 0.5)
            return b"\\x0a" + bytes([len(detector)]) + detector
        backend = SLOS_V2()
        backend.set_unitary(np.eye(2, dtype=complex))
        simulator = StrongSimulator(backend)
        simulator.set_detectors([layered(1), layered(8)])
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (300 << 20), resource.RLIM_INFINITY))
        for expected in (3, 4):
            simulator.heralds = {0: expected}
            try:
                print(dict(simulator.probs_svd(SVDistribution(FockState([3, 4]))).items()))
            except (MemoryError, RuntimeError) as error:
                print(type(error).__name__, error, *getattr(error, "__notes__", []), sep=" | ")
    """)
    refusal = "RuntimeError | Unable to normalize an empty distribution | no output state passes the heralds and the " \
              "post-selection"
    assert lines == [refusal, refusal]
