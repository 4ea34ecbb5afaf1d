// Built with -fomit-frame-pointer (see CMakeLists.txt).
#define RURERE_PROBE(name) rurere_unwind_nofp_##name
#include "tests/telemetry/rurere_crash/unwind_probes.inc"

#undef RURERE_PROBE
