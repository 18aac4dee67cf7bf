"""Calls under a series of address-space (or data) limits a little above the process's size, for the child
interpreters of the memory-pressure tests."""
import resource


def status_bytes(field):
    """The figure of /proc/self/status's line `field` ("VmSize", "VmPeak", "VmData"), in bytes."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field + ":"))


def address_space():
    """The address space that the process uses now, in bytes."""
    return status_bytes("VmSize")


# What each limit counts: the whole address space, or the private writable mappings (data).
IN_USE = {resource.RLIMIT_AS: "VmSize", resource.RLIMIT_DATA: "VmData"}


def print_outcomes_under_limits(rooms, attempt, limit=resource.RLIMIT_AS, memory_messages=False):
    """For each room (bytes above what the process uses of `limit`), prints what `attempt()` returns under that
    limit, "MemoryError" (its message, with `memory_messages`), or the type and message of any other exception; the
    limit is lifted between two attempts."""
    unlimited = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)
    for room in rooms:
        resource.setrlimit(limit, (status_bytes(IN_USE[limit]) + room, resource.RLIM_INFINITY))
        try:
            outcome = attempt()
        except MemoryError as error:
            outcome = str(error) if memory_messages else "MemoryError"
        except Exception as error:
            outcome = f"{type(error).__name__}: {error}"
        resource.setrlimit(limit, unlimited)
        print(outcome, flush=True)
