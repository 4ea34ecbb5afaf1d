// The fatal signals the recorder handles, with their names and the names of
// their codes, as this system's <signal.h> numbers them.
//
// Async-signal-safe table look-ups over constant data; any thread may call.
#pragma once

// Null for a signal that is not in the table, or a code without a name.
const char* signal_name(int signal);
const char* signal_code_name(int signal, int code);

// SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP (SIGTERM,
// the ordinary request to quit, has a name but is not handled).
const int* fatal_signals();
int fatal_signals_count();
