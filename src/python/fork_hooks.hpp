#pragma once

// What the module does when Python forks the process (os.fork, and what calls it): a child forked from inside a
// computation (a progress callback forked) hears Ctrl-C as any process does once the statement that forked is over,
// and takes a Ctrl-C that came while Python prepared it where its own code goes on after that statement.

#include <Python.h>

namespace Python {

/// Registers the module's hooks with os.register_at_fork; called once, at import, with the interpreter lock held.
///
/// Before the fork, on the thread that forks, the hook marks the fork as one that runs Python's after-fork hooks
/// (InterruptSignalHandler::before_fork_with_child_hooks): a child forked from inside computations then holds the
/// SIGINTs it takes from its first instant, because Python would lose them while it prepares the child (it ignores
/// what its after-fork hooks raise). A fork that runs no Python hook (the C library's fork called directly) leaves
/// Python's handler in charge at once.
///
/// In such a child, once the fork has returned, the hook starts the module's SIGINT watcher
/// (InterruptSignalHandler::after_fork_in_child) and watches, through sys.monitoring, the frames from the one that
/// forked out to the progress callback's own (`CallbackCall`; the forking frame itself when no callback runs):
/// - The hold ends (InterruptSignalHandler::end_sigint_hold_since_fork) once one of them runs a new line, or the
///   forking frame returns or is left by an exception: the statement that forked is over, its result stored. Later
///   SIGINTs are heard at once.
/// - What was held is handed over at the callback's first line after that statement, and Python's handler runs
///   there, so that its KeyboardInterrupt is raised in the child's own code. A callback that returns into its
///   computation, or leaves it by an exception, hands it over there (InterruptSignalHandler::resume_after_callback,
///   or the computation's end). A child that never comes back to the callback (a pool worker going on into its own
///   loop) drops it, as Python drops a SIGINT taken while it prepares a child.
/// The watch uses a free tool id of its own and LINE, PY_RETURN and PY_UNWIND events only, which leave other tools'
/// events as they are; it ends, its events off and its tool id freed, once the callback's frame goes on past the
/// statement, returns or is left by an exception. Where no tool id is free, the thread's profile function stands in
/// (calling through to one in place) until the forking frame makes a call or return of its own after Python's
/// after-fork hooks: the hold ends there, and what it held is handed over when the code returns into the computation,
/// or the computation ends.
void register_fork_hooks();

/// While it lives, the calling thread runs a Python callable that a computation called (a progress callback), from
/// the Python frame that runs now (the caller of the computation; none on a thread without one): a child forked inside
/// the callable takes what it held since the fork in the callable's own frame (see `register_fork_hooks`). Made
/// around the call, with the interpreter lock held; they nest.
class CallbackCall {
public:
    CallbackCall() noexcept;
    ~CallbackCall();
    CallbackCall(const CallbackCall&) = delete;
    CallbackCall& operator=(const CallbackCall&) = delete;

private:
    bool previous_active_;
    PyFrameObject* previous_caller_;
};

}  // namespace Python
