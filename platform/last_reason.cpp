/*
 * One string per thread holds the reason, so a later note replaces an untaken one.
 */
#include "platform/last_reason.h"

namespace xol::platform {
namespace {
thread_local std::string last_reason;
}  // namespace

void note_reason(const std::string& why) { last_reason = why; }

std::string take_last_reason() {
  std::string why;
  why.swap(last_reason);
  return why;
}

}  // namespace xol::platform
