// Descriptors a forked child inherited, and a description of its own for them.
//
// Whole-file locks belong to the open file description, and a forked child
// shares its parent's descriptions: a lock or unlock by the child on such a
// descriptor would convert or drop the parent's lock.  So the first lock call
// a child makes on a descriptor that was open at the fork first gives the
// child a description of its own: the file is opened again through
// /proc/self/fd with the same access and status flags, and the new
// description takes the descriptor's number (dup3), keeping its offset and
// close-on-exec flag.  From then on the child's descriptor has its own offset
// and its own locks; the parent's are untouched.  When the file cannot be
// opened again (the child changed account and may no longer open it, /proc is
// not mounted, the descriptor is not a regular file) the lock call fails with
// that reason and nothing is locked.
//
// The descriptors open at a fork are noted in the child (pthread_atfork), from
// /proc/self/fd, for numbers below 1 << 20 (the usual hard limit of open
// files); higher numbers, and a child without /proc, are not tracked.
#pragma once

namespace xol::platform {

// Makes fd's open file description this process's own when fd was inherited
// across a fork and has not been given one yet.  0, or an errno value.
int own_description(int fd);

// fd is about to be closed: a later descriptor of that number is not inherited.
void forget_inherited(int fd);

}  // namespace xol::platform
