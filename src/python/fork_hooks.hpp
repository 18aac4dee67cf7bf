#pragma once

// What the module does when Python forks the process (os.fork, and what calls it): a child forked from inside a
// computation (a progress callback forked) hears Ctrl-C as any process does once the code that forked goes on.

namespace Python {

/// Registers the module's hooks with os.register_at_fork; called once, at import, with the interpreter lock held.
///
/// Before the fork, on the thread that forks, the hook marks the fork as one that runs Python's after-fork hooks
/// (InterruptSignalHandler::before_fork_with_child_hooks): a child forked from inside computations then holds the
/// SIGINTs it takes from its first instant, because Python would lose them while it prepares the child. A fork that
/// runs no Python hook (the C library's fork called directly) leaves Python's handler in charge at once.
///
/// In such a child, once the fork has returned, the hook starts the module's SIGINT watcher
/// (InterruptSignalHandler::after_fork_in_child) and watches, through sys.monitoring, for the frame that forked to
/// run its next instruction: Python's after-fork hooks, which run on top of that frame and whose exceptions Python
/// ignores, are then over. There the held SIGINTs are handed over and Python's handler runs, in the code that forked,
/// so that its KeyboardInterrupt propagates there as for a SIGINT taken just after the fork. Where no Python frame
/// forked, or no monitoring tool id is free, they are handed over when the code returns into the computation it was
/// forked from, or when that computation ends.
void register_fork_hooks();

}  // namespace Python
