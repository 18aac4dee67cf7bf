#!/usr/bin/env python3
"""Times lumenwarp's permanents beside the peers' on the same random matrices, in one run, alternating.

Peers: thewalrus.perm (Glynn's formula, numba) and piquasso's permanent and permanent_laplace (C++ with
OpenMP). They live in their own virtual environment, .venv-bench, created here from CPython 3.12 and
filled from PyPI on first use. Each case runs twice: on all cores (lumenwarp's default thread count,
OpenMP's default) and on one core (Config.compute_max_thread_count = 1, OMP_NUM_THREADS=1). Ratios are
lumenwarp's best time over the peer's best time: below 1 means lumenwarp is faster.

    bench/compare.py --build-dir build-bench [--sizes 20 24 28] [--repeats 3]
"""
import argparse
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
VENV = ROOT / ".venv-bench"
PEER_PACKAGES = ["numpy", "thewalrus", "piquasso"]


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
    check = "import numpy, thewalrus, piquasso._math.permanent"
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


def inner(args):
    sys.path.insert(0, args.build_dir)
    import numpy as np
    import lumenwarp as lw
    from piquasso._math.permanent import permanent as pq_permanent, permanent_laplace as pq_laplace
    from thewalrus import perm as tw_perm

    lw.Config.compute_max_thread_count = 1 if args.inner == "one" else 0
    cores = 1 if args.inner == "one" else os.cpu_count()
    print(f"\n== {'one core' if cores == 1 else f'all {cores} cores'} "
          f"(lumenwarp {'Glynn' if cores == 1 else 'Ryser'} by default) ==")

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
            line = f"{name:18s} N={n:2d}  lumenwarp {times[0]:9.4f} s  ({rate / 1e9:6.2f} G madd/s)"
            for (peer, _), peer_time in zip(peers, times[1:]):
                line += f" | {peer} {peer_time:9.4f} s  ratio {times[0] / peer_time:6.3f}"
            print(line, flush=True)
    print("(* piquasso takes complex matrices only: the real matrix is passed as complex)")
    clifford_sampling(lw, np, cores)


def clifford_sampling(lw, np, cores):
    """Clifford & Clifford 2017 samples per second beside piquasso's sampler (PassiveSimulator with a
    particle-number measurement) on the same Haar-random unitary and input |1,..,1,0,..,0>."""
    import warnings
    import piquasso as pq

    warnings.simplefilter("ignore")
    print(f"\n-- Clifford2017 sampling, samples per second ({'one core' if cores == 1 else f'all {cores} cores'}) --")
    rng = np.random.default_rng(7)
    for m, n, peer_shots in [(40, 10, 20), (60, 16, 4), (100, 20, 2)]:
        q, r = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
        unitary = q * (np.diag(r) / abs(np.diag(r)))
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=str(ROOT / "build-bench"))
    parser.add_argument("--sizes", type=int, nargs="+", default=[20, 24, 28])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--inner", choices=["all", "one"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inner:
        inner(args)
    else:
        outer(args)


if __name__ == "__main__":
    main()
