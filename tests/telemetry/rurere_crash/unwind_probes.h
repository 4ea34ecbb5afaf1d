// Call chains for the unwinding tests: outer calls middle calls leaf, and
// leaf does what the chain is named for. The same chains exist twice: built
// as the project builds (frame pointers kept) and built without frame
// pointers (the "nofp" ones), so that only call-frame information leads
// through them.
#pragma once

extern "C" {

enum RurereUnwindProbeAction {
  RURERE_UNWIND_PROBE_ABORT,
  RURERE_UNWIND_PROBE_STRLEN,
  RURERE_UNWIND_PROBE_THROW,
  RURERE_UNWIND_PROBE_CALLBACK,
};

// Called by the leaf for RURERE_UNWIND_PROBE_CALLBACK; its result is
// passed back up.
using RurereUnwindProbeCallback = int (*)(void* context);

int rurere_unwind_probe_outer(int action, RurereUnwindProbeCallback callback, void* context);
int rurere_unwind_probe_middle(int action, RurereUnwindProbeCallback callback, void* context);
int rurere_unwind_probe_leaf(int action, RurereUnwindProbeCallback callback, void* context);

int rurere_unwind_nofp_outer(int action, RurereUnwindProbeCallback callback, void* context);
int rurere_unwind_nofp_middle(int action, RurereUnwindProbeCallback callback, void* context);
int rurere_unwind_nofp_leaf(int action, RurereUnwindProbeCallback callback, void* context);

}  // extern "C"
