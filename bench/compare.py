#!/usr/bin/env python3
"""Times lumenwarp's permanents beside the peers' on the same random matrices, in one run, alternating.

Peers: thewalrus.perm (Glynn's formula, numba) and piquasso's permanent and permanent_laplace (C++ with
OpenMP). They live in their own virtual environment, .venv-bench, created here from CPython 3.12 and
filled from PyPI on first use. Each case runs twice: on all cores (lumenwarp's default thread count,
OpenMP's default) and on one core (Config.compute_max_thread_count = 1, OMP_NUM_THREADS=1). Ratios are
lumenwarp's best time over the peer's best time: below 1 means lumenwarp is faster.

Sections: permanents; Clifford & Clifford sampling beside piquasso's sampler; all output probabilities of
the SLOS back-ends beside thewalrus permanents, piquasso's pure Fock-state simulation and lightworks' exact
back-ends; the strong simulator's noisy exact distributions beside piquasso's and lightworks'; input
distributions of a photon source beside lightworks'; noisy sampling of lossy or distinguishable inputs
beside piquasso's and lightworks' samplers; rectangular decompositions beside the Clements decompositions
of the interferometer package and of piquasso (on one core: all three are single-threaded). --only runs
one. (Strawberry Fields is left out: on CPython 3.12 it installs from PyPI but does not import with a
current SciPy.)

    bench/compare.py --build-dir build-bench [--sizes 20 24 28] [--repeats 3] [--only slos]
"""
import argparse
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
VENV = ROOT / ".venv-bench"
PEER_PACKAGES = ["numpy", "thewalrus", "piquasso", "interferometer", "lightworks"]


def venv_python():
    return VENV / "bin" / "python"


def base_python312():
    """A CPython 3.12 to build the venv from: this interpreter's base when it is 3.12."""
    if sys.version_info[:2] == (3, 12):
        return getattr(sys, "_base_executable", sys.executable)
    for candidate in sorted(pathlib.Path.home().glob(".pyenv/versions/3.12.*/bin/python3.12")):
        return str(candidate)
    sys.exit("compare.py: CPython 3.12 is needed to build .venv-bench")


def ensure_venv():
    if not venv_python().exists():
        subprocess.run([base_python312(), "-m", "venv", str(VENV)], check=True)
    check = "import numpy, thewalrus, piquasso._math.permanent, interferometer, lightworks"
    if subprocess.run([str(venv_python()), "-c", check], capture_output=True).returncode != 0:
        subprocess.run([str(venv_python()), "-m", "pip", "install", "-q", "--upgrade", "pip"], check=True)
        subprocess.run([str(venv_python()), "-m", "pip", "install", "-q", *PEER_PACKAGES], check=True)


def outer(args):
    ensure_venv()
    build_dir = pathlib.Path(args.build_dir).resolve()
    if not any(build_dir.glob("lumenwarp*.so")):
        sys.exit(f"compare.py: no lumenwarp module in {build_dir}")
    for mode in ("all", "one"):
        env = dict(os.environ)
        if mode == "one":
            env.update(OMP_NUM_THREADS="1", NUMBA_NUM_THREADS="1")
        command = [str(venv_python()), __file__, "--inner", mode, "--build-dir", str(build_dir),
                   "--repeats", str(args.repeats), "--sizes", *map(str, args.sizes)]
        if args.only:
            command += ["--only", args.only]
        subprocess.run(command, check=True, env=env)


def best_times(calls, repeats):
    """Runs the calls in turn, `repeats` rounds (fewer for slow cases), and returns each one's best time."""
    best = [float("inf")] * len(calls)
    for round_index in range(repeats):
        for index, call in enumerate(calls):
            start = time.perf_counter()
            call()
            best[index] = min(best[index], time.perf_counter() - start)
        if round_index == 0 and max(best) * (repeats - 1) > 60:
            break  # a slow peer: one round is enough
    return best


def duration(seconds):
    """A time for the tables: microseconds below a millisecond (small permanents take a few), else seconds."""
    return f"{seconds * 1e6:8.2f} us" if seconds < 1e-3 else f"{seconds:9.4f} s "


def inner(args):
    sys.path.insert(0, args.build_dir)
    import numpy as np
    import lumenwarp as lw

    lw.Config.compute_max_thread_count = 1 if args.inner == "one" else 0
    cores = 1 if args.inner == "one" else os.cpu_count()
    print(f"\n== {'one core' if cores == 1 else f'all {cores} cores'} "
          f"(lumenwarp {'Glynn' if cores == 1 else 'Ryser'} by default) ==")
    if args.only in (None, "permanents"):
        permanents(lw, np, args)
    if args.only in (None, "clifford"):
        clifford_sampling(lw, np, cores)
    if args.only in (None, "slos"):
        slos_probabilities(lw, np, cores, args.repeats)
        slos_lightworks(lw, np, cores, args.repeats)
    if args.only in (None, "source") and cores != 1:  # single-threaded on both sides: one run is enough
        source_distributions(lw)
    if args.only in (None, "decomposition") and cores == 1:
        rectangular_decompositions(lw, np, args.repeats)
    if args.only in (None, "strong") and cores != 1:  # the strong simulator runs on one core: one run is enough
        strong_simulation(lw, np, args.repeats)
    if args.only in (None, "sampling"):
        noisy_sampling(lw, np, cores)


def haar_unitary(np, rng, m):
    """A Haar-random m x m unitary: QR of a complex Gaussian matrix, phases of R's diagonal moved into Q."""
    q, r = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
    return q * (np.diag(r) / abs(np.diag(r)))


def permanents(lw, np, args):
    """Permanents of random square matrices beside thewalrus.perm and piquasso's permanent."""
    from piquasso._math.permanent import permanent as pq_permanent, permanent_laplace as pq_laplace
    from thewalrus import perm as tw_perm

    def pq_perm(matrix):
        ones = np.ones(len(matrix), dtype=np.int64)
        return pq_permanent(np.asarray(matrix, dtype=complex), ones, ones)

    # Warm-up: numba compiles perm on first use, the OpenMP pool starts.
    warm = np.eye(4, dtype=complex)
    tw_perm(warm), tw_perm(warm.real.copy()), pq_perm(warm)

    rng = np.random.default_rng(2024)
    for n in args.sizes:
        complex_matrix = (rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))) / np.sqrt(2 * n)
        real_matrix = np.ascontiguousarray(complex_matrix.real * np.sqrt(2))
        cases = [
            ("permanent_cx", lambda: lw.permanent_cx(complex_matrix),
             [("thewalrus", lambda: tw_perm(complex_matrix)), ("piquasso", lambda: pq_perm(complex_matrix))]),
            ("permanent_fl", lambda: lw.permanent_fl(real_matrix),
             [("thewalrus", lambda: tw_perm(real_matrix)), ("piquasso*", lambda: pq_perm(real_matrix))]),
        ]
        if n <= 24:
            tall = (rng.normal(size=(n + 1, n)) + 1j * rng.normal(size=(n + 1, n))) / np.sqrt(2 * n)
            square = np.ascontiguousarray(np.vstack([np.ones(n + 1), tall.T]).astype(complex))
            ones = np.ones(n + 1, dtype=np.int64)
            cases.append(("sub_permanents_cx", lambda: lw.sub_permanents_cx(tall),
                          [("piquasso laplace", lambda: pq_laplace(square, ones, ones))]))
        for name, ours, peers in cases:
            times = best_times([ours] + [call for _, call in peers], args.repeats if n < 28 else 1 + args.repeats // 2)
            rate = n * 2.0 ** (n - 1) / times[0]
            line = f"{name:18s} N={n:2d}  lumenwarp {duration(times[0])} ({rate / 1e9:6.2f} G madd/s)"
            for (peer, _), peer_time in zip(peers, times[1:]):
                line += f" | {peer} {duration(peer_time)} ratio {times[0] / peer_time:6.3f}"
            print(line, flush=True)
    print("(* piquasso takes complex matrices only: the real matrix is passed as complex)")


def clifford_sampling(lw, np, cores):
    """Clifford & Clifford 2017 samples per second beside piquasso's sampler (PassiveSimulator with a
    particle-number measurement) on the same Haar-random unitary and input |1,..,1,0,..,0>."""
    import warnings
    import piquasso as pq

    warnings.simplefilter("ignore")
    print(f"\n-- Clifford2017 sampling, samples per second ({'one core' if cores == 1 else f'all {cores} cores'}) --")
    rng = np.random.default_rng(7)
    for m, n, peer_shots in [(40, 10, 20), (60, 16, 4), (100, 20, 2)]:
        unitary = haar_unitary(np, rng, m)
        counts = [1] * n + [0] * (m - n)

        clifford = lw.Clifford2017()
        clifford.set_unitary(unitary)
        clifford.set_input_state(lw.FockState(counts))
        clifford.sample()  # builds the runners
        batch, ours = 8, 0.0
        while True:  # doubles the batch until one call takes half a second
            start = time.perf_counter()
            clifford.samples(batch)
            elapsed = time.perf_counter() - start
            ours = batch / elapsed
            if elapsed > 0.5:
                break
            batch *= 2

        with pq.Program() as program:
            pq.Q() | pq.StateVector(counts)
            pq.Q() | pq.Interferometer(unitary)
            pq.Q() | pq.ParticleNumberMeasurement()
        simulator = pq.PassiveSimulator(d=m)
        simulator.execute(program, shots=1)  # warm-up: compilation
        start = time.perf_counter()
        simulator.execute(program, shots=peer_shots)
        peer = peer_shots / (time.perf_counter() - start)
        print(f"m={m:3d} n={n:2d}  lumenwarp {ours:10.1f}/s | piquasso {peer:8.2f}/s  speed-up {ours / peer:8.0f}x",
              flush=True)


def batched(call, seconds=0.1):
    """The call repeated as many times as last about `seconds`, and that count: calls of a millisecond are
    timed in batches, so that the clock and one-off hiccups weigh less."""
    start = time.perf_counter()
    call()
    count = max(1, int(seconds / max(time.perf_counter() - start, 1e-9)))
    return (lambda: [call() for _ in range(count)]), count


def slos_probabilities(lw, np, cores, repeats):
    """All output probabilities of one input state through a Haar-random unitary, input |1,..,1,0,..,0> (n
    photons, one in each of the first n of m modes). Each SLOS back-end computes them afresh in every call (a
    new back-end, set_unitary, set_input_state, all_probabilities); "SLOS_V3 kept" keeps one back-end and its
    compiled tables and only sets the unitary again, as a loop over many unitaries does. Two peers, same
    unitary: thewalrus, one permanent per output state t, |perm(U_ts)|^2 / (prod s! prod t!) with U_ts the
    submatrix of repeated rows and columns, and piquasso's exact Fock-state simulation (PureFockSimulator,
    cutoff n + 1, an Interferometer on the StateVector), up to (12, 6) (piquasso takes 5 GB there); (16, 8),
    where SLOS_V2 and SLOS_V3 step dense layers, beside thewalrus alone (bench/slos_floor_bench.cpp times the
    larger spaces against the memory floor). SLAP takes the same inputs."""
    import itertools
    import math
    import warnings
    import piquasso as pq
    from thewalrus import perm as tw_perm

    warnings.simplefilter("ignore")
    print(f"\n-- SLOS family, all output probabilities: time per computation, ratio ours/peer (speed-up) "
          f"({'one core' if cores == 1 else f'all {cores} cores'}; the back-ends run on one core) --")

    def piquasso_program(unitary, counts):
        with pq.Program() as program:
            pq.Q() | pq.StateVector(counts)
            pq.Q() | pq.Interferometer(unitary)
        return program

    def piquasso_simulator(m, n):
        return pq.PureFockSimulator(d=m, config=pq.Config(cutoff=n + 1))

    # Warm-up: numba compiles piquasso's Fock-space kernels and thewalrus's perm on first use.
    piquasso_simulator(3, 2).execute(piquasso_program(np.eye(3), [1, 1, 0]))
    tw_perm(np.eye(2, dtype=complex))

    rng = np.random.default_rng(12)
    for m, n in [(6, 3), (8, 4), (10, 5), (12, 6), (16, 8)]:
        with_piquasso = n <= 6
        unitary = haar_unitary(np, rng, m)
        counts = [1] * n + [0] * (m - n)
        input_state = lw.FockState(counts)
        program = piquasso_program(unitary, counts)

        def fresh(name):
            def compute():
                backend = getattr(lw, name)()
                backend.set_unitary(unitary)
                backend.set_input_state(input_state)
                return backend.all_probabilities()
            return compute

        kept = lw.SLOS_V3()
        kept.set_input_state(input_state)

        def compute_kept():
            kept.set_unitary(unitary)
            return kept.all_probabilities()

        ours = {name: fresh(name) for name in ["SLOS", "SLOS_V2", "SLOS_V3", "SLAP"]}
        ours["SLOS_V3 kept"] = compute_kept

        # The output states listed independently, each as its n row indices with modes repeated; the input
        # holds one photon per mode, so prod s! = 1.
        outputs = list(itertools.combinations_with_replacement(range(m), n))
        columns = list(range(n))

        def walrus_probability(rows):
            weight = math.prod(math.factorial(rows.count(mode)) for mode in set(rows))
            return abs(tw_perm(unitary[np.ix_(rows, columns)])) ** 2 / weight

        # One pass over the first outputs decides whether thewalrus does the whole set within a minute.
        sample = outputs[:1000]
        start = time.perf_counter()
        walrus_values = [walrus_probability(rows) for rows in sample]
        if (time.perf_counter() - start) * len(outputs) / len(sample) < 60:
            sample = outputs
            walrus_values = [walrus_probability(rows) for rows in sample]

        # Checks before timing: each back-end's probabilities against both peers', state by state.
        reference = lw.SLOS_V2()
        reference.set_unitary(unitary)
        reference.set_input_state(input_state)
        reference.all_probabilities()
        states = [tuple(state[mode] for mode in range(m)) for state in reference.get_states()]
        assert len(states) == len(outputs) == math.comb(m + n - 1, n)
        piquasso_map = (piquasso_simulator(m, n).execute(program).state.fock_probabilities_map
                        if with_piquasso else {})
        walrus_error = piquasso_error = 0.0
        for compute in ours.values():
            values = dict(zip(states, compute()))
            if with_piquasso:
                piquasso_error = max(piquasso_error,
                                     max(abs(values[state] - piquasso_map[state]) for state in states))
            walrus_error = max(walrus_error, max(
                abs(values[tuple(rows.count(mode) for mode in range(m))] - value)
                for rows, value in zip(sample, walrus_values)))

        calls = [batched(compute) for compute in ours.values()]
        peer_calls = [lambda: [walrus_probability(rows) for rows in sample]]
        if with_piquasso:
            peer_calls.append(lambda: piquasso_simulator(m, n).execute(program).state.fock_probabilities)
        times = best_times([call for call, _ in calls] + peer_calls, repeats)
        ours_times = [elapsed / count for elapsed, (_, count) in zip(times, calls)]
        walrus_time = times[len(calls)] * len(outputs) / len(sample)
        extrapolated = "" if sample is outputs else f", extrapolated from the first {len(sample)} outputs"
        print(f"m={m:2d} n={n:2d} {len(outputs):8d} outputs | "
              + " | ".join(f"{name} {elapsed * 1e3:.3f} ms" for name, elapsed in zip(ours, ours_times)), flush=True)
        peers = [("thewalrus perms", walrus_time, walrus_error,
                  f"{walrus_time / len(outputs) * 1e6:.1f} us/output{extrapolated}")]
        if with_piquasso:
            peers.append(("piquasso PureFock", times[-1], piquasso_error, f"cutoff {n + 1}"))
        for peer, peer_time, error, detail in peers:
            print(f"    {peer:17s} {peer_time:8.4f} s | "
                  + " | ".join(f"{name} {elapsed / peer_time:.5f} ({peer_time / elapsed:.0f}x)"
                               for name, elapsed in zip(ours, ours_times))
                  + f" | max |dp| {error:.0e} ({detail})", flush=True)


# The cases of slos_probabilities, drawn again from the same seed: the same unitaries and inputs.
SLOS_SEED, SLOS_SIZES = 12, [(6, 3), (8, 4), (10, 5), (12, 6)]


def import_lightworks():
    try:
        import lightworks
    except ImportError:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "lightworks"], check=True)
        import lightworks
    return lightworks


def lightworks_exact(lightworks, unitary, counts, backend_name):
    """lightworks' exact all-output distribution of one input through a unitary: {lightworks State: p}."""
    from lightworks.emulator import Backend
    circuit = lightworks.Unitary(unitary)._build()
    return Backend(backend_name)._backend.full_probability_distribution(circuit, lightworks.State(counts))


def max_difference(ours, theirs):
    return max(abs(ours.get(key, 0.0) - theirs.get(key, 0.0)) for key in ours.keys() | theirs.keys())


def slos_lightworks(lw, np, cores, repeats):
    """The SLOS section's unitaries and inputs through lightworks' exact back-ends ("slos", its layered
    dictionary algorithm, and "permanent", one permanent per output), beside the SLOS family computing afresh.
    lightworks' probability threshold is set to 0 for the run, so both sides list every output."""
    lightworks = import_lightworks()
    from lightworks.__settings import settings

    print(f"\n-- SLOS family beside lightworks' exact back-ends: time per computation, ratio ours/peer (speed-up) "
          f"({'one core' if cores == 1 else f'all {cores} cores'}) --")
    saved, settings.sampler_probability_threshold = settings.sampler_probability_threshold, 0.0
    rng = np.random.default_rng(SLOS_SEED)
    names, slow = ["SLOS", "SLOS_V2", "SLOS_V3"], set()
    for m, n in SLOS_SIZES:
        unitary = haar_unitary(np, rng, m)
        counts = [1] * n + [0] * (m - n)
        input_state = lw.FockState(counts)

        def compute(name):
            backend = getattr(lw, name)()
            backend.set_unitary(unitary)
            backend.set_input_state(input_state)
            return backend.all_probabilities()

        listing = lw.SLOS_V2()
        listing.set_unitary(unitary)
        listing.set_input_state(input_state)
        reference = dict(zip((tuple(state) for state in listing.get_states()), listing.all_probabilities()))
        calls = [batched(lambda name=name: compute(name)) for name in names]
        ours_times = [elapsed / count for elapsed, (_, count) in
                      zip(best_times([call for call, _ in calls], repeats), calls)]
        print(f"m={m:2d} n={n:2d} | " + " | ".join(f"{name} {t * 1e3:.3f} ms" for name, t in zip(names, ours_times)),
              flush=True)
        for peer in ["slos", "permanent"]:
            if peer in slow:
                print(f"    lightworks {peer:9s} skipped (over a minute at a smaller size)", flush=True)
                continue
            start = time.perf_counter()
            theirs = lightworks_exact(lightworks, unitary, counts, peer)
            peer_time = time.perf_counter() - start
            if peer_time < 20:
                peer_time = min(peer_time, best_times([lambda: lightworks_exact(lightworks, unitary, counts, peer)],
                                                      max(1, repeats - 1))[0])
            if peer_time > 60:
                slow.add(peer)
            print(f"    lightworks {peer:9s} {peer_time:8.4f} s | "
                  + " | ".join(f"{name} {t / peer_time:.5f} ({peer_time / t:.0f}x)" for name, t in zip(names, ours_times))
                  + f" | max |dp| {max_difference(reference, {tuple(s): p for s, p in theirs.items()}):.0e}",
                  flush=True)
    settings.sampler_probability_threshold = saved


def threshold_detector_description():
    """A serialized detector description of a threshold detector, written by the demo's helper."""
    sys.path.insert(0, str(ROOT / "examples"))
    from demo import serialized_detector
    return serialized_detector(max_detections=1, name="threshold")


def run_limited(function, repeats, convert=lambda result: result, memory_bytes=6 << 30, timeout=600):
    """Runs function() in a forked child whose address space is capped at `memory_bytes`, so that a peer that
    needs more fails alone instead of bringing the machine down; repeats it (up to `repeats` times, while a run
    takes under 20 s) and returns (best seconds, convert(last result)), the conversion untimed, or (None,
    reason) when it fails or overruns."""
    import multiprocessing
    import resource

    context = multiprocessing.get_context("fork")
    receiver, sender = context.Pipe(duplex=False)

    def child():
        resource.setrlimit(resource.RLIMIT_AS, (memory_bytes, memory_bytes))
        try:
            best = float("inf")
            for _ in range(repeats):
                start = time.perf_counter()
                result = function()
                best = min(best, time.perf_counter() - start)
                if best > 20:
                    break
            sender.send((best, convert(result)))
        except MemoryError:
            sender.send((None, f"over the {memory_bytes >> 30} GB memory cap"))
        except Exception as error:  # a peer's own failure is reported, not raised
            sender.send((None, f"{type(error).__name__}: {error}"))

    process = context.Process(target=child)
    process.start()
    outcome = receiver.recv() if receiver.poll(timeout) else (None, f"over {timeout} s")
    process.kill()
    process.join()
    if outcome[0] is None and process.exitcode not in (0, -9) and not receiver.poll():
        outcome = (None, f"{outcome[1]} (exit code {process.exitcode})")
    return outcome


def strong_simulation(lw, np, repeats):
    """Output distributions of noisy inputs, n photons in the first n of m modes of a Haar-random unitary, beside
    the peers' exact noisy simulations where the models coincide, every photon count kept (min_photons_filter 0).
    Ours: StrongSimulator on SLOS_V3 with MapCache and VectorCache, timed at the default precision (source events
    below 1e-6 of the most probable one left out, which bounds |dp| against the peer), then once at the peer's
    precision (exact against piquasso, rel_precision 1e-9 against lightworks), whose |dp| shows that the two
    models agree.
      piquasso PassiveSimulator, one detection probability per output (its whole-space routine needs more than
      6 GB at (12, 4)): a lossy input (each photon lost with probability 0.1: UniformLoss of transmissivity
      sqrt(0.9)), a partially distinguishable one (DistinguishableNumberState with overlap sqrt(0.9) = our
      Source indistinguishability 0.9), and both.
      lightworks Sampler distribution of its imperfect source (brightness 0.9 = 1 - losses, purity 0.99 = 1 - g2,
      indistinguishability 0.9) at its default thresholds (1e-9 on input and output probabilities; without them
      it does not finish (12, 4) in ten minutes: the exact agreement is shown once, at (6, 3), nothing cut), with perfect detectors and with threshold detectors (lightworks
      applies detectors per sample only: its distribution is mapped through threshold detection here, in its
      time).
    Peers and our run at the peer's precision go to a child process capped at 6 GB and 10 minutes; a peer that
    fails is not run at larger sizes."""
    import itertools
    import math
    import warnings
    import piquasso as pq
    lightworks = import_lightworks()
    from lightworks.emulator import Backend, Source as PeerSource
    from lightworks.emulator.simulation.sampler import SamplerRunner

    warnings.simplefilter("ignore")
    print("\n-- strong simulator, noisy output distributions: time per distribution, ratio ours/peer (speed-up), "
          "largest |dp| --")
    threshold_detector = threshold_detector_description()

    def occupations(m, total):
        for modes in itertools.combinations_with_replacement(range(m), total):
            yield tuple(modes.count(mode) for mode in range(m))

    def piquasso_distribution(unitary, counts, losses, indistinguishability):
        m, n = len(counts), sum(counts)
        with pq.Program() as program:
            pq.Q() | pq.DistinguishableNumberState(counts, particle_overlap=math.sqrt(indistinguishability))
            pq.Q() | pq.Interferometer(unitary)
            if losses:
                pq.Q(*range(m)) | pq.UniformLoss(transmissivity=math.sqrt(1 - losses))
        state = pq.PassiveSimulator(d=m).execute(program).state
        totals = range(n + 1) if losses else [n]
        return {out: abs(state.get_particle_detection_probability(np.array(out)))
                for total in totals for out in occupations(m, total)}

    def lightworks_distribution(unitary, counts, threshold, probability_threshold=1e-9):
        source = PeerSource(purity=0.99, brightness=0.9, indistinguishability=0.9,
                            probability_threshold=probability_threshold)
        task = lightworks.Sampler(lightworks.Unitary(unitary), lightworks.State(counts), 1, source=source)
        runner = SamplerRunner(task._generate_task(), Backend("slos")._backend.full_probability_distribution)
        distribution = runner.distribution_calculator()
        if not threshold:
            return distribution
        detected = {}
        for state, p in distribution.items():
            key = tuple(min(count, 1) for count in state)
            detected[key] = detected.get(key, 0.0) + p
        return detected

    def ours_distribution(unitary, source, counts, threshold, vector_cache, rel_precision=1e-6):
        backend = lw.SLOS_V3()
        backend.set_unitary(unitary)
        simulator = lw.StrongSimulator(backend)
        simulator.use_vector_cache = vector_cache
        simulator.rel_precision = rel_precision
        if threshold:
            simulator.set_detectors([threshold_detector] * len(counts))
        return simulator.probs_svd(source, lw.FockState(counts))

    def as_counts(distribution):
        """Any side's distribution keyed by per-mode count tuples (converted outside the timed calls)."""
        return {tuple(state): p for state, p in distribution.items()}

    # Warm-up in this process, so that the children inherit numba's compiled kernels.
    for losses, indistinguishability in [(0.1, 1.0), (0.0, 0.9), (0.1, 0.9)]:
        piquasso_distribution(np.eye(3), [1, 1, 0], losses, indistinguishability)
    cases = [("lossy", "piquasso", 0.1, 1.0, 0.0, False), ("partially dist.", "piquasso", 0.0, 0.9, 0.0, False),
             ("lossy + dist.", "piquasso", 0.1, 0.9, 0.0, False), ("source", "lightworks", 0.1, 0.9, 0.01, False),
             ("source, threshold", "lightworks", 0.1, 0.9, 0.01, True)]
    # The two source models agree exactly once nothing is cut on either side; small enough for lightworks.
    from lightworks.__settings import settings
    saved, settings.sampler_probability_threshold = settings.sampler_probability_threshold, 0.0
    unitary, counts = haar_unitary(np, np.random.default_rng(30), 6), [1, 1, 1, 0, 0, 0]
    exact_source = lw.Source(1.0, 0.01, 0.9, 0.1, True)
    start = time.perf_counter()
    ours = as_counts(ours_distribution(unitary, exact_source, counts, False, False, 0.0))
    ours_time = time.perf_counter() - start
    start = time.perf_counter()
    theirs = as_counts(lightworks_distribution(unitary, counts, False, 0.0))
    peer_time = time.perf_counter() - start
    print(f"m= 6 n= 3 source, nothing cut    | ours {ours_time * 1e3:9.2f} ms | lightworks {peer_time:9.3f} s "
          f"({peer_time / ours_time:.0f}x) | max |dp| {max_difference(ours, theirs):.0e}", flush=True)
    settings.sampler_probability_threshold = saved

    rng = np.random.default_rng(31)
    failed = set()
    for m, n in [(12, 4), (12, 6), (12, 8), (20, 6)]:
        unitary = haar_unitary(np, rng, m)
        counts = [1] * n + [0] * (m - n)
        for name, peer, losses, indistinguishability, g2, threshold in cases:
            source = lw.Source(1.0, g2, indistinguishability, losses, True)
            ours = {cache: batched(lambda cache=cache: ours_distribution(unitary, source, counts, threshold, cache))
                    for cache in (False, True)}
            ours_times = best_times([call for call, _ in ours.values()], repeats)
            ours_times = [elapsed / count for elapsed, (_, count) in zip(ours_times, ours.values())]
            best = min(ours_times)
            line = (f"m={m:2d} n={n:2d} {name:18s} | MapCache {ours_times[0] * 1e3:9.2f} ms | "
                    f"VectorCache {ours_times[1] * 1e3:9.2f} ms | ")
            if (name, peer) in failed:
                print(line + f"{peer} not run (failed at a smaller size)", flush=True)
                continue
            if peer == "piquasso":
                compute_peer = lambda: piquasso_distribution(unitary, counts, losses, indistinguishability)
            else:
                compute_peer = lambda: lightworks_distribution(unitary, counts, threshold)
            peer_time, theirs = run_limited(compute_peer, repeats, as_counts)
            if peer_time is None:
                failed.add((name, peer))
                print(line + f"{peer} failed: {theirs}", flush=True)
                continue
            error = max_difference(as_counts(ours_distribution(unitary, source, counts, threshold, False)), theirs)
            precision = 0.0 if peer == "piquasso" else 1e-9
            matched_time, matched = run_limited(
                lambda: ours_distribution(unitary, source, counts, threshold, False, precision), 1, as_counts)
            label = "exact" if precision == 0 else f"at {precision:.0e}"
            exact_text = (f"{label} {matched}" if matched_time is None else
                          f"{label} {matched_time:.3f} s ({peer_time / matched_time:.0f}x), max |dp| "
                          f"{max_difference(matched, theirs):.0e}")
            print(line + f"{peer} {peer_time:9.3f} s | ratio {best / peer_time:.5f} ({peer_time / best:.0f}x), "
                  f"max |dp| {error:.0e} | {exact_text}", flush=True)


def source_groups(states_by_mode):
    """The canonical grouping of one input: the per-mode counts of each group of photons sharing a label (one
    label per group of mutually indistinguishable photons), as a sorted tuple of the non-empty groups."""
    groups = {}
    m = len(states_by_mode)
    for mode, labels in enumerate(states_by_mode):
        for label in labels:
            groups.setdefault(label, [0] * m)[mode] += 1
    return tuple(sorted(tuple(group) for group in groups.values()))


def lumenwarp_source_groups(lw, svd):
    """lumenwarp's input distribution grouped: a plain state is one group, a noisy state one group per tag."""
    result = {}
    for vector, probability in svd.items():
        state = next(iter(vector.keys()))
        if isinstance(state, lw.NoisyFockState):
            labels = [state.get_mode_annotations(mode) for mode in range(state.m)]
        else:
            labels = [[0] * state[mode] for mode in range(state.m)]
        key = source_groups(labels)
        result[key] = result.get(key, 0.0) + probability
    return result


def lightworks_source_groups(statistics):
    """lightworks' input statistics grouped: an AnnotatedState lists each mode's photon labels, a State its counts."""
    result = {}
    for state, probability in statistics.items():
        modes = list(state)
        labels = [mode if isinstance(mode, list) else [0] * mode for mode in modes]
        key = source_groups(labels)
        result[key] = result.get(key, 0.0) + probability
    return result


def source_distributions(lw):
    """Input distributions of an imperfect single-photon source, side by side with lightworks' emulator Source
    where the two models coincide: lightworks' brightness is our transmission 1 - losses (emission_probability
    1), its purity is 1 - g2 with distinguishable additional photons (g2_distinguishable), and both take a
    signal photon as indistinguishable with probability sqrt(indistinguishability). Both distributions are
    built without a threshold and compared state by state after grouping the photons of each input by
    mutual indistinguishability (the tag or label numbers differ, the groups do not)."""
    lightworks = import_lightworks()
    from lightworks.emulator import Source as PeerSource

    print("\n-- photon source, input distribution of an expected input: time per distribution, ratio ours/peer "
          "(speed-up), largest |dp| over the grouped inputs --")
    models = [("losses", 0.0, 1.0), ("indistinguishability", 0.0, 0.85), ("g2 + indist.", 0.05, 0.85)]
    inputs = [[1, 1], [1, 0, 1, 0], [1, 1, 1, 1], [2, 0, 2], [1, 1, 1, 1, 1, 1], [1, 1, 1, 1, 1, 1, 1]]
    brightness = 0.9
    for name, g2, indistinguishability in models:
        ours = lw.Source(1.0, g2, indistinguishability, 1 - brightness, True)
        peer = PeerSource(purity=1 - g2, brightness=brightness, indistinguishability=indistinguishability,
                          probability_threshold=0)
        for counts in inputs:
            expected, peer_expected = lw.FockState(counts), lightworks.State(counts)
            ours_groups = lumenwarp_source_groups(lw, ours.generate_distribution(expected, 0.0))
            peer_groups = lightworks_source_groups(peer._build_statistics(peer_expected))
            keys = ours_groups.keys() | peer_groups.keys()
            error = max(abs(ours_groups.get(key, 0.0) - peer_groups.get(key, 0.0)) for key in keys)
            ours_call, ours_count = batched(lambda: ours.generate_distribution(expected, 0.0))
            peer_call, peer_count = batched(lambda: peer._build_statistics(peer_expected))
            ours_time, peer_time = best_times([ours_call, peer_call], 3)
            ours_time, peer_time = ours_time / ours_count, peer_time / peer_count
            print(f"{name:20s} {str(expected):16s} {len(ours_groups):6d} groups | ours {ours_time * 1e3:9.3f} ms | "
                  f"lightworks {peer_time * 1e3:9.3f} ms | {ours_time / peer_time:.4f} ({peer_time / ours_time:.0f}x) | "
                  f"max |dp| {error:.0e}", flush=True)


def rectangular_decompositions(lw, np, repeats):
    """Rectangular (Clements) decomposition of Haar-random N x N unitaries: lumenwarp's RectangularDecomposer
    with the phase correction (serialized circuit bytes out) beside interferometer.square_decomposition and
    piquasso's clements. Each reconstruction error is max |rebuilt - U| over the entries, rebuilt from what
    the call returned: lumenwarp's bytes read by the tests' wire reader, interferometer's
    calculate_transformation, piquasso's inverse_clements."""
    import interferometer
    import piquasso as pq
    from piquasso.decompositions.clements import clements, inverse_clements
    sys.path.insert(0, str(ROOT / "tests"))
    from circuit_wire import decode, unitary

    print("\n-- rectangular decomposition (time, then max |rebuilt - U|) --", flush=True)
    rng = np.random.default_rng(2024)
    connector = pq.NumpyConnector()
    for n in (8, 16, 32, 64):
        u = haar_unitary(np, rng, n)
        decomposer = lw.RectangularDecomposer()
        calls = [lambda: decomposer.decompose(u, True), lambda: interferometer.square_decomposition(u),
                 lambda: clements(u, connector)]
        times = best_times(calls, repeats)
        errors = [np.abs(unitary(decode(decomposer.decompose(u, True))) - u).max(),
                  np.abs(interferometer.square_decomposition(u).calculate_transformation() - u).max(),
                  np.abs(inverse_clements(clements(u, connector), connector, np.complex128) - u).max()]
        print(f"N={n:2d} | lumenwarp {times[0] * 1e3:8.2f} ms, error {errors[0]:.1e}", flush=True)
        for peer, elapsed, error in zip(["interferometer", "piquasso clements"], times[1:], errors[1:]):
            print(f"    {peer:17s} {elapsed * 1e3:8.2f} ms, error {error:.1e} | lumenwarp {times[0] / elapsed:.3f} "
                  f"({elapsed / times[0]:.1f}x)", flush=True)


def samples_per_second(draw, seconds=0.5):
    """Samples per second of `draw(count)`, the count doubled from 8 until one call takes `seconds`."""
    count = 8
    while True:
        start = time.perf_counter()
        draw(count)
        elapsed = time.perf_counter() - start
        if elapsed > seconds:
            return count / elapsed
        count *= 2


def noisy_sampling(lw, np, cores):
    """Samples per second of the sampling simulator fed by a photon source on |1,..,1,0,..,0> (n photons in the
    first n of m modes, Haar-random unitary), beside the peers where the models coincide. Lossy: every photon
    is lost with probability 0.1 (piquasso: UniformLoss of transmissivity sqrt(0.9) after the interferometer;
    lightworks: brightness 0.9). Distinguishable: indistinguishability 0 (piquasso: DistinguishableNumberState;
    lightworks: indistinguishability 0). Mixed, the benchmark source of losses 0.1, indistinguishability 0.9 and
    g2 0.01 with distinguishable additional photons (lightworks: brightness 0.9, purity 0.99, indistinguishability
    0.9; piquasso has no such model). Every output is a sample (no filter). lightworks builds the exact output
    distribution first: it runs only while the output space holds at most a million states, and a model whose
    last size took over half a minute is not run at larger sizes."""
    import math
    import warnings
    import piquasso as pq
    lightworks = import_lightworks()
    from lightworks.emulator import Backend as PeerBackend, Source as PeerSource

    warnings.simplefilter("ignore")
    where = "one core" if cores == 1 else f"all {cores} cores"
    print(f"\n-- noisy sampling from a photon source, samples per second ({where}); ratio = peer time / our time --")
    models = {
        "lossy": (lw.Source(1.0, 0.0, 1.0, 0.1, True), dict(brightness=0.9), "loss"),
        "distinguishable": (lw.Source(1.0, 0.0, 0.0, 0.0, True), dict(indistinguishability=0.0), "distinguishable"),
        "mixed": (lw.Source(1.0, 0.01, 0.9, 0.1, True), dict(brightness=0.9, purity=0.99, indistinguishability=0.9),
                  None),
    }
    lightworks_too_slow = set()
    rng = np.random.default_rng(11)
    for m, n in [(8, 3), (12, 4), (16, 5), (20, 6), (40, 10)]:
        unitary = haar_unitary(np, rng, m)
        counts = [1] * n + [0] * (m - n)
        clifford = lw.Clifford2017()
        clifford.set_unitary(unitary)
        simulator = lw.SamplingSimulator(clifford)
        for name, (source, peer_source, piquasso_model) in models.items():
            expected = lw.FockState(counts)
            ours = samples_per_second(lambda count: simulator.samples(source, expected, count, None))
            line = f"m={m:3d} n={n:2d} {name:16s} lumenwarp {ours:11.0f}/s"
            if piquasso_model:
                with pq.Program() as program:
                    if piquasso_model == "distinguishable":
                        pq.Q() | pq.DistinguishableNumberState(counts)
                    else:
                        pq.Q() | pq.StateVector(counts)
                    pq.Q() | pq.Interferometer(unitary)
                    if piquasso_model == "loss":
                        pq.Q() | pq.UniformLoss(transmissivity=np.sqrt(0.9))
                    pq.Q() | pq.ParticleNumberMeasurement()
                peer_simulator = pq.PassiveSimulator(d=m)
                peer_simulator.execute(program, shots=1)  # warm-up: compilation
                peer = samples_per_second(lambda count: peer_simulator.execute(program, shots=count), 0.2)
                line += f" | piquasso {peer:9.1f}/s ({ours / peer:7.0f}x)"
            if name not in lightworks_too_slow and math.comb(m + n - 1, n) <= 10 ** 6:
                shots = 10000
                sampler = lightworks.Sampler(lightworks.Unitary(unitary), lightworks.State(counts), shots,
                                             source=PeerSource(**peer_source), min_detection=0)
                start = time.perf_counter()
                PeerBackend("permanent").run(sampler)
                elapsed = time.perf_counter() - start
                if elapsed > 30:
                    lightworks_too_slow.add(name)
                line += f" | lightworks {shots / elapsed:10.1f}/s ({ours * elapsed / shots:7.1f}x)"
            print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=str(ROOT / "build-bench"), metavar="DIR",
                        help="the build directory holding the lumenwarp module to time "
                             "(default: build-bench, the directory that `make bench` builds)")
    parser.add_argument("--sizes", type=int, nargs="+", default=[20, 24, 28], metavar="N",
                        help="the sizes N of the N x N matrices of the permanents section (default: 20 24 28)")
    parser.add_argument("--repeats", type=int, default=3, metavar="R",
                        help="timed rounds per case, each side keeping its best time; slow cases run fewer "
                             "(default: %(default)s)")
    parser.add_argument("--only", choices=["permanents", "clifford", "slos", "source", "decomposition", "strong",
                                           "sampling"],
                        help="run this section only (default: every section)")
    parser.add_argument("--inner", choices=["all", "one"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inner:
        inner(args)
    else:
        outer(args)


if __name__ == "__main__":
    main()
