// Waiting on a 32-bit word of memory shared between processes (futex(2)), so
// that one process can sleep until another changes the word and wakes it.
// The word may lie in a shared mapping of a file: the kernel keys the wait
// by the file's page, so every process that maps it meets the same queue.
#pragma once

#include <cstdint>

namespace xol::platform {

// Sleeps while *word holds `expected`, at most timeout_ns (< 0: no limit).
// Returns at once when the word already differs; spurious returns happen, so
// callers look at the word again.
void futex_wait(const std::uint32_t* word, std::uint32_t expected, std::int64_t timeout_ns);

// Wakes every process and thread sleeping on the word.
void futex_wake_all(const std::uint32_t* word);

}  // namespace xol::platform
