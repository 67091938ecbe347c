// The backup mirror: while a file set's key file is being copied, every
// complete write to it in the part the copying task has passed is repeated
// on the copy, so the copy ends up as current as the original.
#include "btree/backup_mirror.h"

#include <atomic>
#include <cstdint>

#include "vyr.h"
#include "xolsys.h"

namespace xol::btree {
namespace {

// The hook values, process-wide.  Relaxed atomics: installing them is not
// ordered against writes running in other threads (the caller's business),
// but a reader never sees a torn value.
std::atomic<RepositoryView*> copy_view{nullptr};
std::atomic<int> copy_file_set{-1};
std::atomic<int> copy_fd{-1};

constexpr std::int64_t kBackupBlock = 65536;
constexpr int kControlCopyFlag = 28;  // byte of the control area: copy running

bool copy_running(const RepositoryView* view) {
  const RepositoryRecord* record = view->record;
  if (view->control != nullptr) {
    std::int32_t flag;
    __builtin_memcpy(&flag, view->control + kControlCopyFlag, sizeof flag);
    if (flag != 0) return record != nullptr;
  }
  return record != nullptr && record->backup_active == 1;
}

}  // namespace

void mirror_write(std::int64_t offset, const void* data, int count) {
  RepositoryView* view = copy_view.load(std::memory_order_relaxed);
  if (view == nullptr) return;  // the common case: no backup running
  int file_set = copy_file_set.load(std::memory_order_relaxed);
  if (file_set == -1 || copy_fd.load(std::memory_order_relaxed) == -1) return;
  if (!copy_running(view)) return;
  const RepositoryRecord* record = view->record;
  if (record->backup_fileset != file_set) return;
  // backup_blocks + 1 is formed in 32 bits (wrapping), then widened.
  std::int32_t blocks =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(record->backup_blocks) + 1u);
  if (offset < 0 || offset > static_cast<std::int64_t>(blocks) * kBackupBlock) return;
  xol_btree_UpdateKeyFileCopy(offset, data, count);
}

}  // namespace xol::btree

extern "C" {

void xol_btree_backup_info(RepositoryView* view, int file_set, int copy_descriptor) {
  xol::btree::copy_view.store(view, std::memory_order_relaxed);
  xol::btree::copy_file_set.store(file_set, std::memory_order_relaxed);
  xol::btree::copy_fd.store(copy_descriptor, std::memory_order_relaxed);
}

void xol_btree_UpdateKeyFileCopy(int64_t offset, const void* data, int count) {
  int fd = xol::btree::copy_fd.load(std::memory_order_relaxed);
  if (fd <= 0) return;
  if (offset >= 0) {
    std::uint64_t bits = static_cast<std::uint64_t>(offset);
    vyr_lseek64(fd, static_cast<std::uint32_t>(bits), static_cast<std::int32_t>(bits >> 32), 0);
  }
  (void)vyr_writef(fd, data, count);  // the copy's outcome is never reported
}

}  // extern "C"
