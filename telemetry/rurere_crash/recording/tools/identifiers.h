// UUID texts and crash event identifiers.
//
// Async-signal-safe: the random bytes come from getrandom(2) (falling back to
// /dev/urandom, then to the clock and a counter); no allocation, no locks.
// Any thread may call.
#pragma once

#include <cstdint>

// 16 bytes as upper-case 8-4-4-4-12 text; buffer37 receives 36 characters
// and a terminating zero.
void uuid_bytes_to_text(const std::uint8_t* uuidBytes16, char* buffer37);

// A new random (version 4) UUID as upper-case text in buffer37.
void crash_event_id(char* buffer37);
