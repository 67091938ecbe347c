/*
 * Finds who has a key file open and swaps in its finished replacement.
 */
#include "tools/keys/key_replace.h"

#include <unistd.h>

#include <vector>

#include "btree/journal_format.h"
#include "platform/open_files.h"
#include "tools/support/instance_state.h"

namespace xoltool {

std::string key_file_holders(const std::string& native_path) {
  std::vector<xol::platform::ObjectHolder> holders;
  if (!xol::platform::processes_with_file_open(native_path, &holders) || holders.empty()) return "";
  return holder_list(holders);
}

bool replace_key_file(xol::platform::FileRewrite& rewrite, const std::string& native_path) {
  // The journal is removed only after the commit succeeded, since until then the old file is still
  // in place and may need it.
  if (!rewrite.commit(true)) return false;
  ::unlink((native_path + xol::btree::kJournalSuffix).c_str());
  return true;
}

}  // namespace xoltool
