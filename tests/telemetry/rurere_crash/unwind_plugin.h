// A library the unwinding tests open and close while they unwind through it
// (unwind_plugin.cpp).
#pragma once

#include <typeinfo>

extern "C" {

using RurereUnwindPluginCallback = int (*)(void* context);

// outer calls inner calls the callback; the result is passed back up. Both
// are built without frame pointers: only the library's call-frame
// information leads through their frames.
using RurereUnwindPluginCall = int (*)(RurereUnwindPluginCallback callback, void* context);
// The type information of a class that only the library defines.
using RurereUnwindPluginType = const std::type_info* (*)();

}  // extern "C"

constexpr const char* kRurereUnwindPluginOuter = "rurere_unwind_plugin_outer";
constexpr const char* kRurereUnwindPluginInner = "rurere_unwind_plugin_inner";
constexpr const char* kRurereUnwindPluginType = "rurere_unwind_plugin_type";
