#include "tools/keys/key_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "btree/journal_format.h"
#include "platform/open_files.h"
#include "tools/support/instance_state.h"
#include "tools/support/tool_support.h"

namespace xoltool {

std::string key_file_holders(const std::string& native_path) {
  std::vector<xol::platform::ObjectHolder> holders;
  if (!xol::platform::processes_with_file_open(native_path, &holders) || holders.empty()) return "";
  return holder_list(holders);
}

bool keep_key_file_owner(int key_fd, int new_fd, const std::string& native_path) {
  bool owner_kept = false;
  if (const int error = xol::platform::take_ownership_of(key_fd, new_fd, &owner_kept); error != 0) {
    errno = error;
    return false;
  }
  struct stat st {};
  if (!owner_kept && ::fstat(key_fd, &st) == 0)
    warn("the key file " + native_path + " was owned by uid " + std::to_string(st.st_uid) +
         "; its new file is this account's (uid " + std::to_string(::geteuid()) +
         "), with the key file's group and mode: run as root to keep the owner");
  return true;
}

bool replace_key_file(xol::platform::FileRewrite& rewrite, const std::string& native_path) {
  if (!rewrite.commit(true)) return false;
  ::unlink((native_path + xol::btree::kJournalSuffix).c_str());
  return true;
}

}  // namespace xoltool
