/*
 * Turns signal numbers and their codes into constant strings, and lists the signals the signal
 * monitor installs its handler for. Both name look-ups go through one linear search of a constant
 * table, whose rows point at per-signal code tables. The list of handled signals is separate from
 * that table, so a signal can have a name without being handled. Nothing is allocated, locked or
 * written, which lets a signal handler call in.
 */
#include "telemetry/rurere_crash/recording/monitors/signal_info.h"

#include <signal.h>

#include <iterator>

namespace {

struct CodeName {
  int code;
  const char* name;
};

// For a signal without code names, codes is null and codeCount 0; the count alone keeps the
// look-up from reading the null pointer.
struct SignalInfo {
  int signal;
  const char* name;
  const CodeName* codes;
  int codeCount;
};

constexpr CodeName kBusCodes[] = {{0, "BUS_NOOP"},
                                  {BUS_ADRALN, "BUS_ADRALN"},
                                  {BUS_ADRERR, "BUS_ADRERR"},
                                  {BUS_OBJERR, "BUS_OBJERR"}};
constexpr CodeName kFpeCodes[] = {{0, "FPE_NOOP"},
                                  {FPE_FLTDIV, "FPE_FLTDIV"},
                                  {FPE_FLTOVF, "FPE_FLTOVF"},
                                  {FPE_FLTUND, "FPE_FLTUND"},
                                  {FPE_FLTRES, "FPE_FLTRES"},
                                  {FPE_FLTINV, "FPE_FLTINV"},
                                  {FPE_FLTSUB, "FPE_FLTSUB"},
                                  {FPE_INTDIV, "FPE_INTDIV"},
                                  {FPE_INTOVF, "FPE_INTOVF"}};
constexpr CodeName kIllCodes[] = {{0, "ILL_NOOP"},
                                  {ILL_ILLOPC, "ILL_ILLOPC"},
                                  {ILL_ILLTRP, "ILL_ILLTRP"},
                                  {ILL_PRVOPC, "ILL_PRVOPC"},
                                  {ILL_ILLOPN, "ILL_ILLOPN"},
                                  {ILL_ILLADR, "ILL_ILLADR"},
                                  {ILL_PRVREG, "ILL_PRVREG"},
                                  {ILL_COPROC, "ILL_COPROC"},
                                  {ILL_BADSTK, "ILL_BADSTK"}};
constexpr CodeName kSegvCodes[] = {
    {0, "SEGV_NOOP"}, {SEGV_MAPERR, "SEGV_MAPERR"}, {SEGV_ACCERR, "SEGV_ACCERR"}};
constexpr CodeName kTrapCodes[] = {
    {0, "0"}, {TRAP_BRKPT, "TRAP_BRKPT"}, {TRAP_TRACE, "TRAP_TRACE"}};

// #SIG takes the argument as spelled, so the name is "SIGBUS" and not its number. CODES must be a
// real array for std::size: kBusCodes gives 4.
#define RURERE_SIGNAL_ROW(SIG, CODES) \
  { SIG, #SIG, CODES, static_cast<int>(std::size(CODES)) }
#define RURERE_SIGNAL_ROW_NO_CODES(SIG) \
  { SIG, #SIG, nullptr, 0 }

constexpr SignalInfo kFatalSignalData[] = {
    RURERE_SIGNAL_ROW_NO_CODES(SIGABRT),  RURERE_SIGNAL_ROW(SIGBUS, kBusCodes),
    RURERE_SIGNAL_ROW(SIGFPE, kFpeCodes), RURERE_SIGNAL_ROW(SIGILL, kIllCodes),
    RURERE_SIGNAL_ROW_NO_CODES(SIGPIPE),  RURERE_SIGNAL_ROW(SIGSEGV, kSegvCodes),
    RURERE_SIGNAL_ROW_NO_CODES(SIGSYS),   RURERE_SIGNAL_ROW(SIGTRAP, kTrapCodes),
    RURERE_SIGNAL_ROW_NO_CODES(SIGTERM),
};

#undef RURERE_SIGNAL_ROW_NO_CODES
#undef RURERE_SIGNAL_ROW

// SIGTERM keeps its name above but is not handled: on this system it is the
// ordinary request to quit (session logout, service stop), not a crash.
constexpr int kFatalSignals[] = {SIGABRT, SIGBUS,  SIGFPE, SIGILL,
                                 SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP};

const SignalInfo* find(int signal) {
  for (const SignalInfo& info : kFatalSignalData) {
    if (info.signal == signal) return &info;
  }
  return nullptr;
}

}  // namespace

const char* signal_name(int signal) {
  const SignalInfo* info = find(signal);
  return info != nullptr ? info->name : nullptr;
}

// The same code number means different things for different signals, so the signal's row is found
// first. SIGSEGV with a negative code, as raise() produces, matches no entry and gives null.
const char* signal_code_name(int signal, int code) {
  const SignalInfo* info = find(signal);
  if (info == nullptr) return nullptr;
  for (int index = 0; index < info->codeCount; ++index) {
    if (info->codes[index].code == code) return info->codes[index].name;
  }
  return nullptr;
}

// The signal monitor saves previous actions by position in this array, in room for 16.
const int* fatal_signals() {
  return kFatalSignals;
}

int fatal_signals_count() {
  return static_cast<int>(std::size(kFatalSignals));
}
