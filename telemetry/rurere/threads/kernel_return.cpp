/*
 * Translates a numeric kernel return code into a fixed English sentence. The code itself is the
 * index into a constant table, so a lookup is one range check and one array access, with no
 * search, allocation or changing state. Codes outside the table share a single fallback text, so
 * every int gives a printable string.
 */
#include "telemetry/rurere/threads/kernel_return.h"

#include <array>

namespace rurere {
namespace {

// The position of a text is its code; the numbers in the comments are labels that the compiler
// does not check. Inserting or removing an entry in the middle shifts every later text to a wrong
// code. Neighbouring literals without a comma between them join into one text, as for code 3, so a
// comma lost between two entries would merge them and move the rest down by one. The declared size
// of 53 would not catch that: missing trailing entries become null pointers, and a lookup of 52
// would then return null.
constexpr std::array<const char*, 53> kDescriptions = {
    /* 0 */ "Success.",
    /* 1 */ "Specified address is not currently valid.",
    /* 2 */ "Specified memory is valid, but does not permit the required forms of access.",
    /* 3 */
    "The address range specified is already in use, or no address range of the size specified "
    "could be found.",
    /* 4 */
    "The function requested was not applicable to this type of argument, or an argument is "
    "invalid.",
    /* 5 */ "The function could not be performed.",
    /* 6 */ "A system resource could not be allocated to fulfill this request.",
    /* 7 */ "The task in question does not hold receive rights for the port argument.",
    /* 8 */ "Bogus access restriction.",
    /* 9 */
    "During a page fault, the target address refers to a memory object that has been destroyed.",
    /* 10 */
    "During a page fault, the memory object indicated that the data could not be returned.",
    /* 11 */ "The receive right is already a member of the portset.",
    /* 12 */ "The receive right is not a member of a port set.",
    /* 13 */ "The name already denotes a right in the task.",
    /* 14 */ "The operation was aborted.",
    /* 15 */ "The name doesn't denote a right in the task.",
    /* 16 */ "Target task isn't an active task.",
    /* 17 */ "The name denotes a right, but not an appropriate right.",
    /* 18 */ "A blatant range error.",
    /* 19 */ "Operation would overflow limit on user-references.",
    /* 20 */ "The supplied (port) capability is improper.",
    /* 21 */ "The task already has send or receive rights for the port under another name.",
    /* 22 */ "Target host isn't actually a host.",
    /* 23 */
    "An attempt was made to supply \"precious\" data for memory that is already present in a "
    "memory object.",
    /* 24 */ "A page was requested of a memory manager, and the memory manager has moved the data.",
    /* 25 */
    "A page was requested of a memory manager for a copy of an object, and the page was pushed "
    "into a copy of the object while the kernel was walking the shadow chain.",
    /* 26 */
    "An argument applied to assert processor set privilege was not a processor set control port.",
    /* 27 */ "The specified scheduling attributes exceed the thread's limits.",
    /* 28 */ "The specified scheduling policy is not currently enabled for the processor set.",
    /* 29 */ "The external memory manager failed to initialize the memory object.",
    /* 30 */
    "A thread is attempting to wait for an event for which there is already a waiting thread.",
    /* 31 */ "An attempt was made to destroy the default processor set.",
    /* 32 */
    "An attempt was made to fetch an exception port that is protected, or to abort a thread while "
    "processing a protected exception.",
    /* 33 */ "A ledger was required but not supplied.",
    /* 34 */ "The port was not a memory cache control port.",
    /* 35 */ "An argument supplied to assert security privilege was not a host security port.",
    /* 36 */ "thread_depress_abort was called on a thread which was not currently depressed.",
    /* 37 */ "Object has been terminated and is no longer available.",
    /* 38 */ "Lock set has been destroyed and is no longer available.",
    /* 39 */ "The thread holding the lock terminated before releasing the lock.",
    /* 40 */ "The lock is already owned by another thread.",
    /* 41 */ "The lock is already owned by the calling thread.",
    /* 42 */ "Semaphore has been destroyed and is no longer available.",
    /* 43 */
    "Return from RPC indicating the target server was terminated before it successfully replied.",
    /* 44 */ "Terminate an orphaned activation.",
    /* 45 */ "Allow an orphaned activation to continue executing.",
    /* 46 */ "Empty thread activation (No thread linked to it).",
    /* 47 */ "Remote node down or inaccessible.",
    /* 48 */ "A signalled thread was not actually waiting.",
    /* 49 */ "Some thread-oriented operation (semaphore_wait) timed out",
    /* 50 */
    "During a page fault, indicates that the page was rejected as a result of a signature check.",
    /* 51 */ "The requested property cannot be changed at this time.",
    /* 52 */ "The provided buffer is of insufficient size for the requested data.",
};

}  // namespace

// The returned pointer refers to a string literal, which lives as long as the program: the caller
// must not free or modify it, and may keep it without copying the text.
const char* kernel_return_description(int kernelReturn) {
  // Negative codes have to be caught before the index is used, since the cast below would turn -1
  // into a huge unsigned index. With 53 entries, 52 still finds its text, while 53 and -1 take the
  // fallback. The bound is read from the table, so it follows a change of its size.
  if (kernelReturn < 0 || kernelReturn >= static_cast<int>(kDescriptions.size())) {
    return "Unknown error.";
  }
  return kDescriptions[static_cast<std::size_t>(kernelReturn)];
}

}  // namespace rurere
