// Introspection of C++ objects in memory that may be corrupt or unmapped.
//
// C++ has no object runtime to walk: the one thing an arbitrary address can
// reveal is whether it holds a polymorphic object, whose first word points
// into a virtual table whose type-information record names the dynamic type.
// Every read goes through the safe memory copy, and the type-information
// record is accepted only when its own virtual table is one of the
// compiler's type-information classes, so random data is not taken for an
// object. Names are the compiler's mangled names ("N6rurere3FooE"):
// demangling would allocate.
//
// Async-signal-safe: no allocation, no locks, no stdio. The type-information
// classes' virtual tables are recorded during static initialisation
// (cxx_objects_init, which may be called again harmlessly); any thread may
// call.
#pragma once

enum RurereCrashObjectType {
  RurereCrashObjectTypeNone = 0,  // not an object
  RurereCrashObjectTypeClass = 1,
  RurereCrashObjectTypeObject = 2,
  RurereCrashObjectTypeBlock = 3,
};

void cxx_objects_init();

// RurereCrashObjectTypeObject for a polymorphic object, else None.
RurereCrashObjectType cxx_object_type(const void* object);

// The mangled name of the object's dynamic type into buffer; false when the
// address holds no polymorphic object or the buffer is too small.
bool cxx_object_class_name(const void* object, char* buffer, int bufferLength);

// A mangled type name is valid when it is readable, not empty, made of
// letters, digits and "_" (after an optional leading "*", which marks types
// local to one unit) and ends within 128 bytes.
bool cxx_is_valid_type_name(const void* name);

// "<name: 0x%016llx>" for a polymorphic object; 0 (and an empty text) for
// anything else. Returns the characters written (at most bufferLength - 1).
int cxx_get_description(const void* object, char* buffer, int bufferLength);
