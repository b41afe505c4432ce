//===- recorder/memory/whole_word.h - The aligned word around recorded bytes -------------------------===//
#pragma once

#include <cstdint>

namespace tolvan {

/// The aligned 8-byte word at `word` as it is now, while other threads of the program may be
/// writing it. The history and the block checksums keep whole words, so for an object smaller
/// than a word, or one that does not start or end on a word boundary, the load takes bytes beside
/// it that belong to nothing. An aligned word never crosses a page, so where the object's bytes
/// can be read the whole word can too and the load cannot fault; those outer bytes are read on
/// purpose, so AddressSanitizer does not check this one load.
__attribute__((no_sanitize("address"))) inline uint64_t loadWholeWord(const uint64_t *word) {
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}

} // namespace tolvan
