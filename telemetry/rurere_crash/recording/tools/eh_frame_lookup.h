// Finding the call-frame information of an instruction: the loader's
// lock-free object lookup names the image and its .eh_frame_hdr, whose
// sorted table is searched by bisection; the matching FDE and its CIE are
// parsed into a description that cfa_rules evaluates.
//
// The lookup gives no hold on the image: another thread may unload it at
// any moment. An image the loader never unloads (permanent_images.h) is
// read in place. Any other is read only through the safe copy (memory.h):
// the header, each probe of the table, and the FDE and its CIE, which are
// copied whole into the caller's RurereCrashFrameCopy, so that the
// description's programs, and every rule and expression made from them,
// point into that copy. An image unloaded meanwhile then has no
// description, never a fault; so has an entry longer than the copy holds.
//
// Async-signal-safe and safe while other threads are stopped: no
// allocation, no locks, and never the loader's lock (a stopped thread may
// hold it); every read stays inside the span that the loader reported as
// loaded around the frame header at the time of the call: the image's, or,
// for a program mapped segment by segment, the header's segment, never the
// gaps beside it (image_segments.h). Images without a binary-search table
// (none that a current toolchain links), or whose entries lie outside that
// span, have no description here.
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
  // The CIE's initial rules and the FDE's own program: in the image, or in
  // the copy that the description was filled with.
  const std::uint8_t* cieInstructions;
  const std::uint8_t* cieInstructionsEnd;
  const std::uint8_t* fdeInstructions;
  const std::uint8_t* fdeInstructionsEnd;
  // Added to the address of a byte of a program, the address it was copied
  // from (modulo 2^64); 0 when the program is read in place. Pc-relative
  // operands count from the image's address.
  std::uintptr_t cieCopyBias;
  std::uintptr_t fdeCopyBias;
  // The loaded span the entries were read inside.
  std::uintptr_t imageStart;
  std::uintptr_t imageEnd;
};

// Longer entries than these are not described when they must be copied.
// Compilers write FDEs of a few dozen bytes (the longest in the system's
// large libraries run to several hundred) and CIEs of at most a few dozen.
constexpr int RURERECRASH_FRAME_COPY_FDE_BYTES = 512;
constexpr int RURERECRASH_FRAME_COPY_CIE_BYTES = 256;

// Where the FDE and CIE of an image that may be unloaded are copied to. It
// must outlive every use of the description filled with it (and of the
// rules made from that description). Needs no initialisation.
struct RurereCrashFrameCopy {
  alignas(8) std::uint8_t fde[RURERECRASH_FRAME_COPY_FDE_BYTES];
  alignas(8) std::uint8_t cie[RURERECRASH_FRAME_COPY_CIE_BYTES];
};

// The longest build id a walk compares (a SHA-1's, what linkers write by
// default); an image with a longer one counts as having none.
constexpr int RURERECRASH_WALK_BUILD_ID_BYTES = 20;

// What one walk learnt of the images it met, so that each is identified once
// per walk rather than once per frame: where the loader had it (for a
// program mapped segment by segment, the segment of the code), where its
// frame header lies, whether it is never unloaded, and its build id as read
// through the safe copy when the walk first met it. Kept in the walk's
// cursor; all zeros knows nothing.
// An image cannot be unloaded while a stack being walked returns into it,
// so what was learnt holds for the rest of the walk.
struct RurereCrashWalkImages {
  struct Image {
    std::uintptr_t start;
    std::uintptr_t end;  // empty slot when start == end
    std::uintptr_t linkMap;
    std::uintptr_t frameHeader;
    // Where the frame header and the entries it leads to are read: [start,
    // end) when it holds the header, else the image's segment that does.
    std::uintptr_t tablesStart;
    std::uintptr_t tablesEnd;
    bool permanent;
    std::uint8_t buildIdLength;  // 0: none, or none that could be read
    std::uint8_t buildId[RURERECRASH_WALK_BUILD_ID_BYTES];
  } images[2];
  int next;  // the slot replaced next
};

// The description covering pc; false when no loaded image holds pc, its
// image describes no frame there, or the image went away meanwhile. `walk`
// carries what the walk learnt of its images from one frame to the next
// (null: this lookup is a walk of its own).
//
// A description read through the safe copy is kept for later walks, and
// serves again only for the same file at the same place: the image's build
// id, read afresh by every walk, equals the one it had when the description
// was read; or, for an image without one, the entry's bytes, copied again,
// equal those it was read from. After eh_frame_read_afresh nothing kept
// serves at all.
bool eh_frame_find(std::uintptr_t pc, RurereCrashFrameDescription* description,
                   RurereCrashFrameCopy* copy, RurereCrashWalkImages* walk = nullptr);

struct RurereCrashFrameRules;

// eh_frame_find and the description's rules at pc (cfa_rules.h), which
// point into copy too; false when either fails. A kept description keeps
// the rules of the instruction last asked of it: a profiler's walks and a
// recursion ask the same ones again and again.
bool eh_frame_find_with_rules(std::uintptr_t pc, RurereCrashFrameDescription* description,
                              RurereCrashFrameCopy* copy, RurereCrashFrameRules* rules,
                              RurereCrashWalkImages* walk);

// From now on, every description of an image that may be unloaded is read
// afresh through the safe copy and nothing kept is trusted: the crash
// handler's walks, which run on memory that may be damaged and have no time
// to spare for checks that can be skipped. For good: the process is ending.
// Async-signal-safe.
void eh_frame_read_afresh();

// The build id of the image whose ELF header starts its first mapping at
// start (the loader's map start) inside [start, end), read through the safe
// copy; 0 when it has none, or one longer than capacity, or it cannot be
// read. Async-signal-safe.
int eh_frame_read_build_id(std::uintptr_t start, std::uintptr_t end, std::uint8_t* buildId,
                           int capacity);

// The search of eh_frame_find once the image is known: the .eh_frame_hdr
// at `header` inside the image [imageStart, imageEnd). With copy null the
// image is read in place (only for an image that cannot go away while the
// call lasts), otherwise through the safe copy.
bool eh_frame_find_in_image(std::uintptr_t pc, const void* header, std::uintptr_t imageStart,
                            std::uintptr_t imageEnd, RurereCrashFrameDescription* description,
                            RurereCrashFrameCopy* copy);

// Parses the FDE at `fde` and the CIE it names, both inside the image
// [imageStart, imageEnd); false when either is damaged or reaches past the
// image. Whether the FDE covers a given instruction is left to the caller.
// Reads in place with copy null, otherwise through the safe copy.
bool eh_frame_parse_fde(const std::uint8_t* fde, std::uintptr_t imageStart, std::uintptr_t imageEnd,
                        RurereCrashFrameDescription* description,
                        RurereCrashFrameCopy* copy = nullptr);
