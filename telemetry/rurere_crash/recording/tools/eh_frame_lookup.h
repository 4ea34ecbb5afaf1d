// Finding the call-frame information of an instruction: the loader's
// lock-free object lookup names the image and its .eh_frame_hdr, whose
// sorted table is searched by bisection; the matching FDE and its CIE are
// parsed into a description that cfa_rules evaluates.
//
// Async-signal-safe and safe while other threads are stopped: no
// allocation, no locks, and never the loader's lock (a stopped thread may
// hold it); every read stays inside the image that the loader reports as
// loaded at the time of the call. Images without a binary-search table
// (none that a current toolchain links) have no description here.
#pragma once

#include <cstdint>

struct RurereCrashFrameDescription {
  // The instructions the FDE covers: [pcBegin, pcEnd).
  std::uintptr_t pcBegin;
  std::uintptr_t pcEnd;
  std::uint64_t codeAlignment;
  std::int64_t dataAlignment;
  std::uint32_t returnAddressRegister;
  // The frame of a signal trampoline: the address it restores is the
  // interrupted instruction, not a return address.
  bool isSignalFrame;
  std::uint8_t pointerEncoding;
  // The CIE's initial rules and the FDE's own program.
  const std::uint8_t* cieInstructions;
  const std::uint8_t* cieInstructionsEnd;
  const std::uint8_t* fdeInstructions;
  const std::uint8_t* fdeInstructionsEnd;
  // The loaded image's span: expressions in the programs stay inside it.
  std::uintptr_t imageStart;
  std::uintptr_t imageEnd;
};

// The description covering pc; false when no loaded image holds pc or its
// image describes no frame there.
bool eh_frame_find(std::uintptr_t pc, RurereCrashFrameDescription* description);

// Parses the FDE at `fde` and the CIE it names, both inside the image
// [imageStart, imageEnd); false when either is damaged or reaches past the
// image. Whether the FDE covers a given instruction is left to the caller.
bool eh_frame_parse_fde(const std::uint8_t* fde, std::uintptr_t imageStart, std::uintptr_t imageEnd,
                        RurereCrashFrameDescription* description);
