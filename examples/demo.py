"""A first workflow on lumenwarp: version, configuration, seeding and logging to a file."""
import pathlib
import random
import tempfile

import lumenwarp as lw


def main() -> None:
    print(f"lumenwarp {lw.__version__}: {lw.__doc__}")

    lw.Config.compute_max_thread_count = 2
    lw.Config.unitary_check_precision = 1e-8
    print(f"threads={lw.Config.compute_max_thread_count} "
          f"single_precision={lw.Config.use_single_precision} "
          f"unitary_check_precision={lw.Config.unitary_check_precision}")
    lw.set_seed(2026)

    with tempfile.TemporaryDirectory() as folder:
        log_file = pathlib.Path(folder) / "lumenwarp.log"
        lw.logging.initialize(str(log_file), lw.logging.level.debug)
        lw.logging.enable_file()
        lw.logging.info("demo started", lw.logging.channel.user)
        lw.logging.debug("a debug message on the general channel")
        lw.logging.warn(f"a warning with braces kept verbatim: {{}} {random.random():.3f}", lw.logging.channel.resources)
        print("log file:")
        print(log_file.read_text(), end="")


if __name__ == "__main__":
    main()
