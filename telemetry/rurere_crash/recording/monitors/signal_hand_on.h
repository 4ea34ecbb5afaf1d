// Handing a signal that a handler of ours took on to the action that was
// installed before ours, with the signal's own information.
//
// Async-signal-safe (sigaction, rt_tgsigqueueinfo, a direct call); any
// thread, inside a signal handler.
#pragma once

#include <signal.h>

using RurereCrashSignalHandler = void (*)(int, siginfo_t*, void*);

// Whether the handler is the action installed for the signal now.
bool signal_handler_installed(int signal, RurereCrashSignalHandler handler);

// Puts `previous` back for the signal where `ours` is still the installed
// action; an action installed over ours since stays (it owns the signal now,
// and may chain to ours). True when it put it back.
bool signal_restore_where_ours(int signal, RurereCrashSignalHandler ours,
                               const struct sigaction& previous);

// Whether returning from the handler makes the signal come again by itself:
// a fault the processor raised (a positive code) on an instruction that
// runs again.
bool signal_repeats_on_return(const siginfo_t& info);

// Called last in a handler of ours that is done with the signal; `previous`
// is the action installed before ours, and oursWasInstalled tells whether
// ours was the installed action when the signal came (else an action
// installed after ours called it, chaining).
//
// When ours was installed and `previous` is installed again, a fault that
// repeats is left to repeat (the caller returns), so that it arrives there
// with its own code, address and context, and any other signal is sent
// again to this thread with its original information. When some other
// action is installed, `previous` is called directly with the signal's
// information and context. The default action (or an ignored fault, or an
// action that chains back to ours, which would go round for ever) is put
// back and the signal repeats or is sent again: every signal handled here
// ends the process by default.
void signal_hand_on(int signal, siginfo_t* info, void* context, const struct sigaction& previous,
                    bool oursWasInstalled);
