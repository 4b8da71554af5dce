// Read-ahead buffers of plain connections, kept for the next connection.
//
// A password check opens and closes two connections; a fresh 16 KiB block
// for each is among the costliest allocations of the check (it comes from
// the top of the heap and its free makes malloc consolidate), so closed
// connections leave their buffer in a few process-wide slots. A slot is a
// plain atomic pointer: taking exchanges it for null, giving back fills an
// empty one, and a buffer that finds no empty slot is freed.
#pragma once

#include <cstddef>

namespace dz {

/* Size of every buffer the slots hold, header included. */
inline constexpr size_t kReadAheadBlock = 16384 + 2 * sizeof(size_t);

/* A block of kReadAheadBlock bytes, contents undefined: a kept one, else
 * malloc's. NULL without memory. The caller owns it until readahead_give. */
void *readahead_take() noexcept;

/* Gives back a block from readahead_take (NULL is ignored): kept if a slot
 * is free, freed otherwise. */
void readahead_give(void *block) noexcept;

}  // namespace dz
