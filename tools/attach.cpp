/*
 * Hands the standard options to xol_utility_setup with standard output pointed at standard error,
 * so that text printed there stays out of the tool's own output; detach closes the context's
 * image.
 */
#include <unistd.h>

#include <cstdio>

#include "tools/tool_support.h"

namespace xoltool {

void attach(const SplitArgs& args, AttachContext* context, const UtilityOptionSpec& accepted) {
  std::vector<char*> vector;
  // xol_utility_setup changes the -s value in place: give it copies it may keep.
  static std::vector<std::string> storage;
  storage = args.standard;
  for (auto& word : storage) vector.push_back(word.data());
  vector.push_back(nullptr);
  *context = AttachContext{};
  std::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(2, 1);
  xol_utility_setup(static_cast<int>(storage.size()), vector.data(), context, &accepted, usage_file());
  // Flushed while descriptor 1 still leads to stderr, or buffered setup text would land in the
  // real output.
  std::fflush(stdout);
  if (saved >= 0) {
    ::dup2(saved, 1);
    ::close(saved);
  }
}

void detach(AttachContext* context) {
  if (context->image != nullptr) xol_internal_close(context->image, context);
  context->image = nullptr;
}

}  // namespace xoltool
