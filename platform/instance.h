// Instance namespaces of named objects.  Two historians on one host (and two
// test processes) pick different instances through XOL_INSTANCE and never see
// each other's objects; without the setting the instance is "default".
//
// An object name of the system ("Global\XOLSharedMemory") becomes the POSIX
// shared-memory name "/xol.<instance>.XOLSharedMemory".  Every create, open
// and last close of a named object runs under the instance lock, a small
// shared-memory file "/xol.<instance>" locked exclusively with flock.
#pragma once

#include <cstddef>
#include <string>

namespace xol::platform {

// The current instance (read from the environment at every call, so a test
// that sets XOL_INSTANCE gets its own namespace).  An instance name is 1 to
// 64 letters, digits, '_' and '-'; any other value gives "" and no object
// can be created or opened (folding other characters would let "a.1" and
// "a_1" open each other's objects).
std::string instance_name();

// Whether `name` is a valid instance name.
bool instance_name_valid(const char* name);

// The POSIX name of a system object name, or "" when the name is empty, the
// instance name is not valid, or the result would not fit a file name.
std::string object_posix_name(const char* name);

// The exclusive instance lock, held for the lifetime of the object.  Its
// flock belongs to the open file description, which a forked child shares:
// the holder releases it explicitly, so a child forked meanwhile (by another
// thread) does not keep it for its whole life, and only in the process that
// took it, so a child's copy of the object never releases its parent's lock.
class InstanceLock {
 public:
  InstanceLock();
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // false when the lock file could not be opened or locked (access refused).
  bool held() const { return fd_ >= 0; }
  // After an object of the instance is gone: removes the objects of the
  // instance that nobody holds any more and, when none is left, the lock file,
  // so that finished instances leave nothing behind.  Call while held.
  void remove_if_instance_empty();

 private:
  int fd_ = -1;
  int owner_ = 0;  // the process that took the lock
  std::string path_;
  std::string prefix_;
};

}  // namespace xol::platform
