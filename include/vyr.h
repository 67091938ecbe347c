/*
 * vyr.h - the common runtime of the historian product family.
 *
 * libvyr gives every historian program the same small set of services:
 * descriptor-based files with whole-file locks, time stamps and their
 * comparisons, logical names, configuration lines, sleeping, option parsing,
 * the cluster shared-disk query and view mapping.
 *
 * Paths: vyr_openf expands a leading logical name ("$TALX_REPOSITORY_DAT/...")
 * and converts the result to the native form (vyr_win_convert_path) before it
 * touches the file system, so stored Windows-style texts work unchanged.
 *
 * Thread safety: every function may be called from any thread.  Texts returned
 * by vyr_get_logical and vyr_date_to_str live in a buffer of the calling thread
 * and are valid until that thread's next call of the same function.
 */
#ifndef VYR_H
#define VYR_H

#include <stdint.h>
#include <stdio.h>

#if defined(VYR_BUILD)
#define VYR_API __attribute__((visibility("default")))
#else
#define VYR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A point in time: whole seconds, then microseconds.  A seconds word of -1
 * marks the absence of a time. */
typedef struct Timestamp {
  int32_t seconds;
  int32_t microseconds;
} Timestamp;

/* Open flags of vyr_openf (bits; 0 is read-only). */
enum { VYR_O_WRONLY = 1, VYR_O_RDWR = 2, VYR_O_APPEND = 8, VYR_O_CREAT = 256, VYR_O_TRUNC = 512 };

/* Files.  Descriptors used with these calls should be opened and closed with
 * vyr_openf and vyr_closef: libvyr remembers a seek position per descriptor so
 * that a seek followed by a read or write costs one system call. */
/* vyr_openf: -1 with errno ENAMETOOLONG when the path, expanded and in
 * native form, is longer than 255 characters. */
VYR_API int vyr_openf(const char *path, int flags, int mode);
VYR_API int vyr_readf(int fd, void *buffer, int count);
VYR_API int vyr_writef(int fd, const void *buffer, int count);
VYR_API int vyr_lseekf(int fd, int32_t offset, int whence);
VYR_API int64_t vyr_lseek64(int fd, uint32_t offset_low, int32_t offset_high, int whence);
VYR_API int vyr_closef(int fd);

/* Whole-file locks owned by the open descriptor (not by the process): two
 * descriptors of one process exclude each other, and closing another
 * descriptor of the file does not drop the lock.  0 once held.
 * In a forked child the first of these calls on a descriptor inherited from
 * the parent first gives it an open file description of its own (the file
 * opened again through /proc/self/fd, put in the descriptor's place with its
 * offset and close-on-exec flag), so the child never converts or releases
 * its parent's lock; non-zero, and nothing locked, when that cannot be done. */
VYR_API int vyr_lockf_read(int fd);
VYR_API int vyr_lockf_write(int fd);
VYR_API int vyr_unlockf(int fd);

/* Time comparisons: non-zero when the relation holds. */
VYR_API int vyr_time_eq(const Timestamp *a, const Timestamp *b);
VYR_API int vyr_time_lt(const Timestamp *a, const Timestamp *b);
VYR_API int vyr_time_le(const Timestamp *a, const Timestamp *b);
VYR_API int vyr_time_gt(const Timestamp *a, const Timestamp *b);
VYR_API int vyr_time_ge(const Timestamp *a, const Timestamp *b);
VYR_API void vyr_get_time(Timestamp *now);
/* "DD-Mon-YYYY HH:MM:SS" in local time, for the seconds word only. */
VYR_API char *vyr_date_to_str(const int32_t *seconds);

/* Logical names and environment.  vyr_get_logical: the path with its leading
 * logical name expanded, at most 255 characters; a longer expansion is
 * refused, never cut: the empty text, with errno ENAMETOOLONG. */
VYR_API char *vyr_get_logical(const char *path);
VYR_API char *vyr_getenv(const char *name);

/* Next data line of a text file into line (256 bytes): 0 when copied. */
VYR_API int vyr_config_get(FILE *file, char *line);

VYR_API void vyr_nap(int32_t microseconds);
/* path in native form into out (256 bytes); returns out.  A native form
 * longer than 255 characters is refused: out holds the empty text, errno is
 * ENAMETOOLONG. */
VYR_API char *vyr_win_convert_path(const char *path, char *out);

/* POSIX getopt over the caller's vector. */
VYR_API int vyr_getopt(int argc, char *const argv[], const char *optstring);
VYR_API extern char *optarg;
VYR_API extern int opterr;

/* Cluster shared disk: 0 and *status 0 when root (1024 bytes) names one. */
VYR_API int TALXGetSharedDisk(char *root, int32_t *status, char *buffer, int32_t reserved);
/* Maps a view of a named mapping handle; access 2 is write.  A byte count of 0
 * maps the whole object.  Null on failure. */
VYR_API void *TALXMapViewOfFileEx(void *mapping, int32_t access, uint32_t offset_high,
                                  uint32_t offset_low, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* VYR_H */
