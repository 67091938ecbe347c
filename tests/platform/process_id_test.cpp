// The process id is kept between calls: a forked child (and its own child)
// must still get its own id, never the parent's.
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "tests/support/test_support.h"

namespace xol::test {
namespace {

// In a fresh child: 0 when the id is the child's own, 1 otherwise.
int child_sees_own_id() {
  XOL_CHILD_CHECK_EQ(platform::current_process_id(), static_cast<std::int32_t>(::getpid()));
  return 0;
}

// Forks, runs `body` in the child and returns its exit status (-1: no fork).
template <typename Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ProcessId, AForkedChildAndGrandchildGetTheirOwnId) {
  ASSERT_EQ(platform::current_process_id(), static_cast<std::int32_t>(::getpid()));
  EXPECT_EQ(in_child([] {
              XOL_CHILD_CHECK_EQ(child_sees_own_id(), 0);
              XOL_CHILD_CHECK_EQ(in_child(child_sees_own_id), 0);
              return 0;
            }),
            0);
  EXPECT_EQ(platform::current_process_id(), static_cast<std::int32_t>(::getpid()));
}

}  // namespace
}  // namespace xol::test
