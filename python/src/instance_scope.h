// An attachment to a running history server's image for one call of the
// module, optionally on another instance than the process's own.
//
// The platform layer reads the instance from XOL_INSTANCE at every call, so
// a call for another instance sets that variable for its duration and puts
// the old value back; calls that attach run one at a time.  The attachment is the
// utilities' (xol_internal_open), refused as the tools refuse it: no server,
// a server this account may not reach, a server in another PID or IPC
// namespace, or one that has ended and left its image.  Refusals throw
// xolpy::Failure naming the instance.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "xolsys.h"

namespace xolpy {

class Attached {
 public:
  explicit Attached(const std::optional<std::string>& instance);
  ~Attached();
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

  const AttachContext& context() const { return context_; }
  // The instance attached to.
  const std::string& instance() const { return instance_; }

 private:
  // Detaches and puts XOL_INSTANCE back; called once more does nothing.
  void release();

  std::unique_lock<std::mutex> switching_;  // held while attached: XOL_INSTANCE may be switched
  std::optional<std::string> previous_;     // XOL_INSTANCE before the switch
  bool switched_ = false;
  std::string instance_;
  AttachContext context_{};
};

}  // namespace xolpy
