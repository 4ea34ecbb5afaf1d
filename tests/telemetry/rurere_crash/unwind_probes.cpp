// Names the shared chain's functions rurere_unwind_probe_*, so that both builds of it can link
// into one program.
#define RURERE_PROBE(name) rurere_unwind_probe_##name
#include "tests/telemetry/rurere_crash/unwind_probes.inc"

#undef RURERE_PROBE
