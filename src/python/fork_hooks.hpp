#pragma once

// What the module does when Python forks the process (os.fork, and what calls it): a child forked from inside a
// computation (a progress callback forked) hears Ctrl-C as a child that Python forks outside the module does.

namespace Python {

/// Registers the module's hooks with os.register_at_fork; called once, at import, with the interpreter lock held.
///
/// Before the fork, on the thread that forks, the hook marks the fork as one that runs Python's after-fork hooks
/// (InterruptSignalHandler::before_fork_with_child_hooks): a child forked from inside computations then drops the
/// SIGINTs it takes while Python prepares it, which Python would lose. In the child, the module's after-fork hook
/// ends that (InterruptSignalHandler::after_fork_in_child): from then on every SIGINT reaches the child's handler at
/// once, wherever the child runs, and stops the computation it may go on with. The module leaves nothing else in the
/// child. A fork that runs no Python hook (the C library's fork called directly) leaves Python's handler in charge at
/// once.
void register_fork_hooks();

}  // namespace Python
