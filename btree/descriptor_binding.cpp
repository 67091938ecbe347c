// The binding table: a word per descriptor number, naming the entry, its
// generation and the process that bound it.
#include "btree/descriptor_binding.h"

#include <atomic>

#include "btree/settings.h"
#include "btree/table_entry.h"
#include "platform/process.h"

namespace xol::btree {
namespace {

// Descriptors above this are never bound: their operations ask the system.
constexpr int kBoundDescriptors = 1 << 16;

// A binding: entry index + 1 (7 bits), the entry's generation (35 bits) and
// the binding process's id (22 bits, Linux's largest pid_max).  0: unbound.
// The hold state: the process id above 2 bits of Hold.
std::atomic<std::uint64_t> bindings[kBoundDescriptors];
std::atomic<std::uint32_t> holds[kBoundDescriptors];

constexpr std::uint64_t kPidMask = (std::uint64_t{1} << 22) - 1;
constexpr std::uint64_t kGenerationMask = (std::uint64_t{1} << 35) - 1;

std::uint64_t own_pid() {
  return static_cast<std::uint64_t>(platform::current_process_id()) & kPidMask;
}

std::uint64_t pack(int index, std::uint64_t generation) {
  return static_cast<std::uint64_t>(index + 1) | (generation & kGenerationMask) << 7 |
         own_pid() << 42;
}

bool in_range(int fd) { return fd >= 0 && fd < kBoundDescriptors; }

// The entry fd's binding names, when this process made it, and the binding.
TableEntry* named_entry(int fd, std::uint64_t* word) {
  if (!in_range(fd)) return nullptr;
  *word = bindings[fd].load(std::memory_order_acquire);
  const int index = static_cast<int>(*word & 0x7f) - 1;
  if (index < 0 || index >= kKeyFileTableSize || *word >> 42 != own_pid()) return nullptr;
  return &key_file_table[index];
}

// Whether the entry is still in the generation the binding was made in.
bool same_generation(const TableEntry* s, std::uint64_t word) {
  const std::uint64_t generation = __atomic_load_n(&s->generation, __ATOMIC_SEQ_CST);
  return (generation & kGenerationMask) == (word >> 7 & kGenerationMask);
}

}  // namespace

TableEntry* acquire_bound(int fd) {
  std::uint64_t word = 0;
  TableEntry* s = named_entry(fd, &word);
  if (s == nullptr) return nullptr;
  __atomic_fetch_add(&s->uses, 1, __ATOMIC_SEQ_CST);
  if (!same_generation(s, word)) {
    __atomic_fetch_sub(&s->uses, 1, __ATOMIC_RELEASE);
    return nullptr;
  }
  return s;
}

TableEntry* bound_entry(int fd) {
  std::uint64_t word = 0;
  TableEntry* s = named_entry(fd, &word);
  return s != nullptr && same_generation(s, word) ? s : nullptr;
}

void bind_descriptor(int fd, const TableEntry* slot) {
  if (!in_range(fd)) return;
  const int index = static_cast<int>(slot - key_file_table);
  bindings[fd].store(pack(index, __atomic_load_n(&slot->generation, __ATOMIC_SEQ_CST)),
                     std::memory_order_release);
}

void unbind_descriptor(int fd) {
  if (!in_range(fd)) return;
  bindings[fd].store(0, std::memory_order_release);
  holds[fd].store(0, std::memory_order_relaxed);
}

Hold hold_of(int fd) {
  if (!in_range(fd)) return Hold::kNone;
  const std::uint32_t word = holds[fd].load(std::memory_order_relaxed);
  if (word >> 2 != own_pid()) return Hold::kNone;  // a hold of the parent's
  return static_cast<Hold>(word & 3);
}

void set_hold(int fd, Hold hold) {
  if (!in_range(fd)) return;
  holds[fd].store(static_cast<std::uint32_t>(own_pid() << 2 | static_cast<std::uint32_t>(hold)),
                  std::memory_order_relaxed);
}

bool check_descriptors() {
  static const bool on = setting_is_on("XOL_CHECK_DESCRIPTORS");
  return on;
}

}  // namespace xol::btree
