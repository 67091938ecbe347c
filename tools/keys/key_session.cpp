/*
 * Manages the life of a session: open_session attaches and opens the key file, lock_current_file
 * makes sure the locked file is the one the path names, and finish or fail_with closes everything.
 * The archives lock is taken before the file lock and released after it. Paths that report errno
 * save it before unlocking.
 */
#include "tools/keys/key_session.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/support/server_image.h"
#include "vyr.h"

namespace xoltool {

void KeySession::close() {
  follower.stop();
  if (fd >= 0) vyr_closef(fd);
  // Marks the file as closed, so a second close() does not close the descriptor again.
  fd = -1;
  detach(&context);
}

void KeySession::fail_with(const std::string& text) {
  close();
  fail(kExitFailure, text);
}

void KeySession::lock(ModuleId module) {
  StatusCode status = xolsys_lock_archives2(rep, module);
  if (status != 0) fail_with("archives lock: " + status_text(status));
}

bool KeySession::lock_current_file(bool write) {
  // Another process may replace the file between the open and the lock, so each reopened file is
  // locked and compared afresh.
  for (;;) {
    if ((write ? vyr_lockf_write(fd) : vyr_lockf_read(fd)) != 0) return false;
    struct stat held {
    }, named{};
    const std::string native = native_path(path);
    // The lock counts only if the open file still has a name and the path leads to the same inode
    // on the same device.
    if (::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::stat(native.c_str(), &named) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev)
      return true;
    vyr_unlockf(fd);
    follower.stop();
    vyr_closef(fd);
    fd = vyr_openf(path.c_str(), opened_for_writing ? VYR_O_RDWR : 0, 0);
    if (fd < 0) {
      const int error = errno;
      unlock();
      fail_with("the key file " + native + " was removed while in use: " + std::strerror(error));
    }
  }
}

bool KeySession::begin_changes(ModuleId module) {
  lock(module);
  if (!lock_current_file(true)) {
    const int reason = errno;
    unlock();
    errno = reason;
    return false;
  }
  // Following starts again here because lock_current_file stops the follower when it reopens the
  // file.
  follower.follow(&view(), context.arc);
  return true;
}

void KeySession::end_changes() {
  vyr_unlockf(fd);
  unlock();
}

int KeySession::finish(bool stay) {
  if (stay) {
    std::printf("staying attached until SIGINT\n");
    std::fflush(stdout);
    catch_interrupts();
    while (!interrupted()) vyr_nap(50000);
  }
  std::fflush(stdout);
  close();
  return kExitOk;
}

void open_session(KeySession* session, const SplitArgs& args, bool write) {
  const UtilityOptionSpec accepted = standard_options(kOptionOptional, kOptionRequired);
  attach(args, &session->context, accepted);
  session->rep = session->context.rep;
  session->path = key_file_path(read_file_set(session->view(), session->context.arc));
  session->opened_for_writing = write;
  session->fd = vyr_openf(session->path.c_str(), write ? VYR_O_RDWR : 0, 0);
  if (session->fd < 0) {
    session->fail_with("cannot open the key file " + native_path(session->path) + ": " +
                       std::strerror(errno));
  }
}

}  // namespace xoltool
