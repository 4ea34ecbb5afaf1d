// Dynamic-symbol reading: an image's dynamic symbol table, found through
// its dynamic section and counted from its hash table, and the sorted index
// of its function symbols that names addresses later.
#pragma once

#include <link.h>

#include <cstdint>

#include "telemetry/rurere_crash/recording/tools/image_records.h"

namespace rurere::crash::image_cache {

// Inside the loader's lock: where the image's dynamic symbols and their
// names lie, and how many there are.
void readDynamicSymbols(ImageNode* node, const ElfW(Dyn) * dynamic, std::uintptr_t base);

// Only the dynamic symbols: reading a file's full symbol table made
// start-up take seconds for large unstripped programs (the image cache
// starts before the crash state is read). A permanent image's index is built
// after the loader's lock is released, so that the program's own loads are
// not held up by the big libraries it starts with; it reads names in place
// later. Any other image's index is built inside the lock, with its names
// copied: once the lock is gone, that image may be unloaded at any moment.
void buildSymbolIndex(ImageNode* node);

}  // namespace rurere::crash::image_cache
