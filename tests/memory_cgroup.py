"""A memory cgroup of its own for a child interpreter, made below the test process's own and removed after, where
the process may make one (root, a hierarchy mounted writable: version 1's memory controller, or version 2 with the
memory controller given to the children). The child sets its own limit once it has warmed up (`limit_above_use`)."""
import contextlib
import json
import os
import subprocess
import sys

from child_process import child_environment

MOUNT = "/sys/fs/cgroup"
# The environment variable that tells a child its cgroup: [directory, limit file, use file] in JSON.
VARIABLE = "LUMENWARP_TEST_CGROUP"


def own_memory_cgroup():
    """The directory of this process's memory cgroup and the names of its limit and use files, or None."""
    try:
        with open("/proc/self/cgroup") as groups:
            lines = groups.read().splitlines()
    except OSError:
        return None
    for line in lines:
        _, controllers, path = line.split(":", 2)
        if "memory" in controllers.split(","):
            return os.path.join(MOUNT, "memory", path.lstrip("/")), "memory.limit_in_bytes", "memory.usage_in_bytes"
    for line in lines:
        if line.startswith("0::"):
            directory = os.path.join(MOUNT, line[3:].lstrip("/"))
            return directory, "memory.max", "memory.current"
    return None


@contextlib.contextmanager
def memory_cgroup(name):
    """A new memory cgroup `name` below this process's, as (directory, limit file, use file); None where none can
    be made. Removed on the way out (its processes must have ended)."""
    own = own_memory_cgroup()
    group = None
    if own is not None:
        directory, limit_file, use_file = own
        group = os.path.join(directory, f"{name}-{os.getpid()}")
        try:
            os.mkdir(group)
            if not os.path.exists(os.path.join(group, limit_file)):
                raise OSError("no memory controller in the new cgroup")
        except OSError:
            with contextlib.suppress(OSError):
                os.rmdir(group)
            group = None
    try:
        yield None if group is None else (group, limit_file, use_file)
    finally:
        if group is not None:
            os.rmdir(group)


def run_in_cgroup(group, script, timeout=300):
    """Runs `script` after `from lumenwarp import *` in a child interpreter placed in `group` (from `memory_cgroup`);
    returns (exit code, its printed lines, its stderr). A child that the kernel ended for its memory exits -9."""
    directory, limit_file, use_file = group

    def join():
        with open(os.path.join(directory, "cgroup.procs"), "w") as procs:
            procs.write(str(os.getpid()))

    environment = {**child_environment(), VARIABLE: json.dumps(group)}
    done = subprocess.run([sys.executable, "-c", "from lumenwarp import *\n" + script], capture_output=True,
                          text=True, env=environment, preexec_fn=join, timeout=timeout)
    return done.returncode, done.stdout.splitlines(), done.stderr


def limit_above_use(room):
    """In a child of `run_in_cgroup`: limits its cgroup to `room` bytes above what is charged to it now."""
    directory, limit_file, use_file = json.loads(os.environ[VARIABLE])
    with open(os.path.join(directory, use_file)) as use:
        charged = int(use.read())
    with open(os.path.join(directory, limit_file), "w") as limit:
        limit.write(str(charged + room))
