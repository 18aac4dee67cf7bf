"""Calls under a series of address-space limits a little above the process's size, for the child interpreters of
the memory-pressure tests."""
import resource


def address_space():
    """The address space that the process uses now, in bytes."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))


def print_outcomes_under_limits(rooms, attempt):
    """For each room (bytes above the address space in use), prints what `attempt()` returns under that limit,
    "MemoryError", or the type and message of any other exception; the limit is lifted between two attempts."""
    unlimited = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)
    for room in rooms:
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + room, resource.RLIM_INFINITY))
        try:
            outcome = attempt()
        except MemoryError:
            outcome = "MemoryError"
        except Exception as error:
            outcome = f"{type(error).__name__}: {error}"
        resource.setrlimit(resource.RLIMIT_AS, unlimited)
        print(outcome, flush=True)
