/*
 * xolsys.h - the system library of the process-data historian.
 *
 * Every historian process loads libxolsys: the history server that creates
 * the shared objects, and the utilities that attach to them.  The interface
 * is flat: plain functions over plain little-endian records.  No function
 * allocates what the caller owns, nothing throws, and failures come back as
 * status codes (StatusCode: 0 for success; the ranges are listed below).
 *
 * Records marked "byte image" are the exact bytes of a file or of a shared
 * segment: fixed-size text fields, 32-bit words, no gaps.  Links inside shared
 * segments are offsets or indices, never addresses.
 *
 * Status code ranges:
 *   1; -1, 1..5      key-file B-tree change failure; search outcomes
 *   8                write lock not obtained after all retries
 *   11               no memory for the repository views
 *   12               no data map of that number
 *   -102             event header runs past the readable bytes
 *   -103             no repository of that name
 *   -1072..-1075     configuration and tuning files
 *   -2007, -2008, -2106, -2108   utility option errors
 *   -2500..-2543     security attributes, segments, mutexes, point share
 *   -5001..-5051     lock metrics
 */
#ifndef XOLSYS_H
#define XOLSYS_H

#include <stdint.h>

#include "vyr.h"

#if defined(XOLSYS_BUILD)
#define XOL_API __attribute__((visibility("default")))
#else
#define XOL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t StatusCode;
/* Number of the calling function, passed to the lock variants ending in 2:
 * the lock metrics count each lock taken against it and keep it with the
 * longest hold.  1000 to 1074 have names (GetXOLCurrentModuleName gives
 * them; a process passes the number of the historian function whose work it
 * does), other numbers are kept as the holder but not counted; 0 is no
 * module (the plain lock functions).  The library's own lock-metrics
 * functions use 1014 to 1021, 1068, 1070 and 1071.
 *  1000 GETXOLQUEUES, 1001 xol_get_rep_queue_info, 1002 xol_bclear_local,
 *  1003 xol_add_pointshare, 1004 xol_delete_pointshare, 1005 xol_is_space_left_in_pointshare,
 *  1006 xol_is_enough_entries_in_pointshare, 1007 xol_save_point_share,
 *  1008 xol_load_point_share, 1009 xol_put_changed_flag_pointshare, 1010 xol_get_xolpointinfo,
 *  1011 xol_get_xolpoint_index, 1012 xol_move_xolpoint, 1013 xol_queue_summary_local,
 *  1014 OpenXOLLockMetricsSharedMemory, 1015 GetXOLLockMetricsDataForQueue,
 *  1016 EnableDisableXOLLockMetricsData, 1017 GetXOLLockMetricsOperationMode,
 *  1018 ClearAllXOLLockMetricsData, 1019 GetXOLConfigBuckets, 1020 SetXOLConfigBuckets,
 *  1021 GetXOLLockMetricsDataForRepository, 1022 getevent, 1023 getevent2, 1024 shift_archive,
 *  1025 GetXOLPointShareHeader, 1026 GetRepositoryInfo, 1027 BuildMapIndex,
 *  1028 GetHistoryPointInfo, 1029 CheckFreeListWrapper, 1030 CheckWorkingListWrapper,
 *  1031 CheckAllWorkingListsWrapper, 1032 RefreshMapIndex, 1033 RemoveHistoryPoint,
 *  1034 AddOneHistoryPoint, 1035 QCLEAR, 1036 LockArchiveArray, 1037 xol_summary,
 *  1038 derive_mean, 1039 empty_next_bucket, 1040 remove_old_cache, 1041 remove_old_cache2,
 *  1042 shift_archive2, 1043 store_event, 1044 storedefs, 1045 xol_find_eventx,
 *  1046 xol_find_last_arc_rec, 1047 xol_find_last_arc_rec2, 1048 xol_find_next_rec,
 *  1049 xol_find_arc_rec, 1050 xol_find_arc_rec2, 1051 xol_find_arc_rec3,
 *  1052 xol_find_arc_rec4, 1053 xol_find_timex, 1054 xol_get_actuals_rev,
 *  1055 xol_get_actuals_rev2, 1056 xol_get_cache_hdr_t2, 1057 xol_dismount_local,
 *  1058 xol_get_arc_data, 1059 xol_get_arc_gbl, 1060 xol_mount_local, 1061 archive_check,
 *  1062 init_rep, 1063 xol_summary_local, 1064 xol_backup, 1065 xol_dismount, 1066 xol_mount,
 *  1067 xol_restore, 1068 GetXOLLockMetricsDataForMap, 1069 xol_put_map,
 *  1070 CleanUpXOLProcessEntries, 1071 EnableDisableXOLDisplayFunctionNames, 1072 xol_qrate,
 *  1073 xol_save_map, 1074 xol_get_repository_metrics */
typedef int32_t ModuleId;

/* ---------------------------------------------------------------- config */

/* ConfigHeader - byte image, the first 20 bytes of config.dat.
 *   off size field
 *     0    4 number_reps   repositories in the file
 *     4    4 header_word   carried unchanged
 *     8    4 global_2      carried unchanged
 *    12    4 global_3      carried unchanged
 *    16    4 version       42..45 read, 45 written */
typedef struct ConfigHeader {
  int32_t number_reps;
  int32_t header_word;
  int32_t global_2;
  int32_t global_3;
  int32_t version;
} ConfigHeader;

/* RepositoryRecord - byte image, 584 bytes (version 45).  Version 42 files
 * hold the first 316 bytes (through aux_value), versions 43 and 44 the first
 * 580 (through backup_path). */
typedef struct RepositoryRecord {
  char name[16];          /*   0 */
  char path[256];         /*  16 folder of the file-set folders */
  int32_t number_points;  /* 272 */
  int32_t number_arcs;    /* 276 file sets that follow */
  int32_t queue_size;     /* 280 */
  int32_t size;           /* 284 */
  float threshold;        /* 288 */
  int32_t timespan;       /* 292 */
  int32_t arc_future;     /* 296 */
  int32_t arc_past;       /* 300 */
  int32_t backup_blocks;  /* 304 key-file copy progress, 64 KiB blocks */
  int32_t cache_size;     /* 308 */
  int32_t aux_value;      /* 312 */
  int32_t backup_fileset; /* 316 file set whose key file is being copied */
  int32_t backup_active;  /* 320 1 while such a copy runs */
  char backup_path[256];  /* 324 */
  int32_t free_filesets;  /* 580 */
} RepositoryRecord;

/* FileSetRecord - byte image, 288 bytes. */
typedef struct FileSetRecord {
  int32_t status;   /*   0 */
  char path[256];   /*   4 */
  Timestamp t1;     /* 260 */
  Timestamp t2;     /* 268 */
  int32_t size;     /* 276 -1 for a new file set */
  float threshold;  /* 280 */
  int32_t timespan; /* 284 */
} FileSetRecord;

/* One repository of a loaded configuration: its record and its file sets. */
typedef struct RepositoryEntry {
  RepositoryRecord record;
  FileSetRecord *file_sets; /* number_arcs records, owned by the ConfigData */
} RepositoryEntry;

/* In-memory configuration: the header fields, then the repositories. */
typedef struct ConfigData {
  int32_t number_reps;
  int32_t header_word;
  int32_t global_2;
  int32_t global_3;
  int32_t version;
  RepositoryEntry *reps;
} ConfigData;

/* ---------------------------------------------------------------- tuning */

typedef struct TuneTriple {
  int32_t value;
  int32_t minimum;
  int32_t maximum;
} TuneTriple;

typedef struct TuneTripleFloat {
  float value;
  float minimum;
  float maximum;
} TuneTripleFloat;

/* TuneRecord - byte image, the whole 220-byte tune.dat. */
typedef struct TuneRecord {
  int32_t layout_marker;     /*   0 -1 current layout; >= 0 old 168-byte layout */
  int32_t reserved[9];       /*   4 */
  TuneTriple global_1;       /*  40 */
  TuneTriple global_2;       /*  52 */
  TuneTriple global_3;       /*  64 */
  TuneTriple number_points;  /* 76 */
  TuneTriple number_arcs;    /* 88 */
  TuneTriple queue_size;     /* 100 */
  TuneTriple size;           /* 112 */
  TuneTripleFloat threshold; /* 124 */
  TuneTriple timespan;       /* 136 */
  TuneTriple arc_future;     /* 148 */
  TuneTriple arc_past;       /* 160 */
  TuneTriple spare_triple;   /* 172 */
  TuneTriple cache_size;     /* 184 */
  TuneTriple aux_value;      /* 196 */
  TuneTriple free_filesets;  /* 208 */
} TuneRecord;

/* ------------------------------------------------ shared configuration image */

/* SharedConfigHeader - byte image, the first 84 bytes of the image.  Only the
 * words named here are read by the library; the history server owns the rest. */
typedef struct SharedConfigHeader {
  int32_t server_words[4]; /*  0 */
  int32_t number_reps;     /* 16 repository blocks */
  int32_t default_rep;     /* 20 repository used when none is named */
  uint32_t image_size;     /* 24 total bytes of the segment */
  int32_t map_slots;       /* 28 12-byte map index slots laid out */
  int32_t map_data_size;   /* 32 bytes of the map data area */
  int32_t server_tail[12]; /* 36 */
} SharedConfigHeader;

/* MapTableHeader - byte image at image offset 84. */
typedef struct MapTableHeader {
  int32_t map_count;   /* index slots in use, from slot 0 */
  int32_t highest_map; /* largest map number held */
  int32_t reserved;
} MapTableHeader;

/* MapIndexEntry - byte image, 12 bytes; slots sorted by map_number. */
typedef struct MapIndexEntry {
  int32_t map_number;
  int32_t body_offset; /* from the start of the map data area */
  int32_t reserved;
} MapIndexEntry;

/* MapBody - byte image at map_data + body_offset, not necessarily aligned:
 * these 12 bytes, then element_count 16-bit codes. */
/* The most codes a table map may hold: a longer body names no map, so a code
 * buffer of this many 16-bit codes always suffices for vyr_map_data. */
#define XOL_MAP_MAX_CODES 256

typedef struct MapBody {
  int32_t element_count;
  int32_t reserved;
  int32_t record_length; /* -1 when it varies */
} MapBody;

/* SharedConfigImage - the start of "Global\XOLSharedMemory": the header and
 * the map table header; the map index, the map data area and one repository
 * block per repository follow. */
typedef struct SharedConfigImage {
  SharedConfigHeader header;
  MapTableHeader map_header;
} SharedConfigImage;

/* Where one repository block's areas lie in this process's view. */
typedef struct RepositoryView {
  RepositoryRecord *record;
  uint8_t *area8;
  uint8_t *control; /* word at byte 28: second key-file copy flag */
  FileSetRecord *file_sets;
  uint8_t *area48;
  int32_t *point_words_1;
  int32_t *point_words_2;
  uint8_t *point_entries;
  uint8_t *point_cache;
  uint8_t *area36;
  uint8_t *queue;
  uint8_t *area16k;
} RepositoryView;

/* ------------------------------------------------------------ attachment */

typedef struct AttachContext {
  SharedConfigImage *image;
  MapTableHeader *map_header;
  MapIndexEntry *map_index;
  uint8_t *map_data;
  RepositoryView *repositories; /* number_reps views, released at close */
  int32_t rep;                  /* selected repository, -1 until chosen */
  int32_t arc;                  /* selected file set from 0, -1 when not given */
  char directory[256];          /* -d */
  int32_t w_value;              /* -w, 600 when not given */
  int32_t s_i, s_u, s_r, s_w;   /* -s letters given */
} AttachContext;

/* How a utility treats each option: 0 refused, 1 required, other optional. */
typedef struct UtilityOptionSpec {
  int32_t opt_r;
  int32_t opt_a;
  int32_t opt_d;
  int32_t opt_w;
  int32_t opt_s_i;
  int32_t opt_s_u;
  int32_t opt_s_r;
  int32_t opt_s_w;
} UtilityOptionSpec;

/* ------------------------------------------------------- key-file B-tree */

/* A node address: >= 0 a byte offset; -n node number n at n * 5096. */
typedef int32_t NodeRef;

/* KeyRecord - byte image, 36 bytes; ordered by id, then start. */
typedef struct KeyRecord {
  int32_t id;      /*  0 point identifier */
  Timestamp start; /*  4 */
  Timestamp end;   /* 12 seconds -1: open record */
  int32_t aux1;    /* 20 kept by update */
  int32_t aux2;    /* 24 kept by update */
  int32_t aux3;    /* 28 replaced by update */
  int32_t aux4;    /* 32 replaced by update */
} KeyRecord;

#define XOL_BTREE_MAX_KEYS 127
#define XOL_BTREE_NODE_SIZE 5096

/* KeyNode - byte image, 5096 bytes, at the position its self_ref names. */
typedef struct KeyNode {
  NodeRef self_ref;                   /*    0 */
  int32_t key_count;                  /*    4 0..127 */
  KeyRecord keys[XOL_BTREE_MAX_KEYS]; /*    8 */
  int32_t is_leaf;                    /* 4580 */
  NodeRef children[128];              /* 4584 */
} KeyNode;

/* KeyFile - the file's first 4 bytes; nodes lie elsewhere. */
typedef struct KeyFile {
  NodeRef root;
} KeyFile;

/* Search outcomes. */
enum {
  SEARCH_READ_FAILED = -1,
  SEARCH_NO_RECORD = 1,
  SEARCH_BEFORE = 2,
  SEARCH_FOUND = 3,
  SEARCH_AFTER = 4,
  SEARCH_AFTER_LAST = 5
};

/* --------------------------------------------------------- named objects */

/* Filled by xol_create_sec_attr for every named object the library creates. */
typedef struct SecurityAttributes {
  uint32_t nLength;
  void *lpSecurityDescriptor;
  int32_t bInheritHandle;
} SecurityAttributes;

/* ------------------------------------------------------------ lock metrics */

#pragma pack(push, 4)
/* BucketBound - byte image, 8 bytes, microseconds. */
typedef struct BucketBound {
  int32_t minimum;
  int32_t maximum;
} BucketBound;

/* LockMetricsHeader - byte image, 8584 bytes, segment offset 4. */
typedef struct LockMetricsHeader {
  char name[256];                 /*    0 */
  uint32_t version;               /*  256 */
  uint32_t last_update;           /*  260 */
  int32_t collection_mode;        /*  264 1 collecting, 0 off */
  int32_t process_count;          /*  268 entries of the process table */
  BucketBound buckets[4];         /*  272 */
  uint8_t configuration[8192];    /* 304 not interpreted */
  int32_t repository_count;       /* 8496 */
  int32_t display_function_names; /* 8500 */
  int64_t collection_start;       /* 8504 performance-counter value */
  int64_t collected_time;         /* 8512 microseconds */
  uint8_t reserved[64];           /* 8520 */
} LockMetricsHeader;

/* LockProcessEntry - byte image, 328 bytes. */
typedef struct LockProcessEntry {
  char executable_name[256]; /*   0 */
  int32_t process_id;        /* 256 > 0 while in use */
  uint8_t reserved[68];      /* 260 */
} LockProcessEntry;

typedef struct LockBucketCounts {
  uint64_t wait_count;
  uint64_t hold_count;
} LockBucketCounts;

/* LockCounters - byte image, 2528 bytes: one process, one lock object. */
typedef struct LockCounters {
  LockBucketCounts buckets[4];  /*    0 */
  uint32_t module_counts[600];  /*   64 count k: ModuleId 1000 + k */
  int64_t total_wait;           /* 2464 microseconds */
  int64_t total_hold;           /* 2472 microseconds */
  int32_t longest_hold;         /* 2480 microseconds */
  ModuleId longest_hold_module; /* 2484 */
  ModuleId current_module;      /* 2488 */
  uint8_t reserved[36];         /* 2492 */
} LockCounters;

/* LockMetricsSegment - the start of "Global\XOLPERF"; the process table and
 * the counter blocks (queue, map, one per repository) follow at 8588. */
typedef struct LockMetricsSegment {
  uint32_t segment_size;
  LockMetricsHeader header;
} LockMetricsSegment;
#pragma pack(pop)

/* ------------------------------------------------------------- point share */

/* PointShareHeader - byte image, 52 bytes at offset 0. */
typedef struct PointShareHeader {
  int32_t segment_size; /*  0 52 + 32 * set_count + 40 * entry_count */
  int32_t format;       /*  4 45 */
  Timestamp time_stamp; /*  8 */
  int32_t set_count;    /* 16 */
  int32_t entry_count;  /* 20 */
  int32_t changed_flag; /* 24 */
  int32_t reserved[5];  /* 28 */
  int32_t free_head;    /* 48 -1 when no entry is free */
} PointShareHeader;

/* WorkingListSet - byte image, 32 bytes: the ends of four working lists. */
typedef struct WorkingListSet {
  int32_t head_4, tail_4;
  int32_t head_3, tail_3;
  int32_t head_2, tail_2;
  int32_t head_1, tail_1;
} WorkingListSet;

/* PointShareEntry - byte image, 40 bytes. */
typedef struct PointShareEntry {
  int32_t data[7];   /*  0 data words 1..7 */
  int32_t list_type; /* 28 0 free, 1..4 working list */
  int32_t next;      /* 32 -1 last */
  int32_t prev;      /* 36 -1 first */
} PointShareEntry;

/* ----------------------------------------------------------- event records */

typedef struct EventHeader {
  int32_t first_word;
  int32_t map_number;
  int32_t reserved;
  Timestamp time_stamp;
  uint32_t flags;
  int32_t extra_1;
  int32_t extra_2;
  int32_t data_length;
} EventHeader;

/* ============================================================== functions */

/* Messages.  xol_load_messages reads "$xol/text/message.txt" into the
 * process's catalogue; with `xol` unset, the message.txt installed with this
 * library (share/xolsys/text/ of its install prefix, wherever the tree was
 * installed or moved), else the one of the prefix the library was built
 * for.  xol_get_message returns a
 * pointer into one process-wide buffer, the text with its newline, or the
 * not-found text: valid until the next call, so copy or print it at once,
 * and do not call it from two threads at a time.  xol_output_message prints
 * a text file of the same folder on standard output.  xol_print_message appends
 * one line to "$TALX_REPOSITORY_DAT/message.log" with one append-mode write,
 * so the lines of concurrent processes never interleave.  None takes a
 * historian lock. */
XOL_API void xol_load_messages(void);
XOL_API char *xol_get_message(int32_t code);
XOL_API void xol_output_message(const char *file_name);
XOL_API void xol_print_message(const char *origin, int32_t code, const char *text);

/* Configuration and tuning files.  The paths are expanded at each call
 * ("$TALX_REPOSITORY_DAT/config.dat", "/tune.dat").  Load the tuning record
 * first; it may be corrected in memory by the configuration's load.
 * xol_load_config_data fills a caller-owned ConfigData and allocates its
 * arrays, which xol_free_config_data releases (twice is harmless); load into
 * an empty or freed ConfigData only.  Results: 0, or -1073 (header), -1074
 * (a repository record), -1075 (a file-set array) with nothing allocated;
 * a missing file is replaced by the default configuration and gives 0;
 * -1072 when a path it builds (config.dat's own, a default repository's,
 * a version-42 record's backup folder) is longer than 255 characters, with
 * errno ENAMETOOLONG (paths are refused, never cut).  The
 * saves give 0 or -1072 and write a new file renamed over the old one, so a
 * reader sees the old file or the new one, never part of either.  No lock
 * is taken: one process edits the files at a time (the server reads them at
 * its start).  A ConfigData is not shared between threads while changed. */
XOL_API StatusCode xol_load_config_data(TuneRecord *tune, ConfigData *config);
XOL_API StatusCode xol_save_config_data(const ConfigData *config);
XOL_API void xol_print_config_data(const ConfigData *config);
XOL_API void xol_free_config_data(ConfigData *config);
XOL_API void xol_load_tune_data(TuneRecord *tune);
XOL_API StatusCode xol_save_tune_data(const TuneRecord *tune);

/* Shared configuration segment and places.  A process holds at most one
 * handle of "Global\XOLSharedMemory" (process-wide state; one thread sets it
 * up and tears it down).  The history server creates it (an existing one is
 * refused), every other process opens it; with the flag 1 the functions
 * also map (or first unmap) the caller's view.  The image's words belong to
 * the server; xol_map_to_memory checks that every area the image describes
 * lies inside it before it fills the context's views (0, 11 without memory,
 * or the damaged-layout code), and allocates the RepositoryView array that
 * xol_internal_close releases.  No historian lock is taken: the table maps
 * are read under the map-table lock by whoever may race their writer. */
XOL_API StatusCode xol_create_shared_mem(int16_t map_now, uint32_t size, void **view);
XOL_API StatusCode xol_open_shared_mem(int16_t map_now, void **view);
XOL_API StatusCode xol_map_shared_mem(void **view);
XOL_API StatusCode xol_unmap_shared_mem(void **view);
XOL_API StatusCode xol_close_shared_mem(int16_t unmap_first, void **view);
XOL_API StatusCode xol_map_to_memory(void *view, AttachContext *context);
XOL_API void xol_map_to_repository(void *view, RepositoryView *repository, uint32_t *offset);

/* Attachment, utilities and repository lookup.  xol_internal_open attaches
 * the process: the message catalogue, the configuration segment, the
 * map-table and event-queue mutexes, the context's views, the per-repository
 * mutex table and, when it exists, the lock-metrics segment; a failed step
 * undoes the ones before it.  One attach per process, from one thread;
 * xol_internal_close (with the image pointer and the same context) undoes
 * it all.  xol_utility_setup attaches and checks the standard options as the
 * UtilityOptionSpec says (0 refused, 1 required, else optional); it returns
 * only when both succeeded, and otherwise prints the reason (or the usage
 * text) and ends the process: exit 2 for an unknown repository, else 1.
 * xol_find_repository compares names exactly: the index, or -103. */
XOL_API StatusCode xol_internal_open(AttachContext *context);
XOL_API StatusCode xol_internal_close(void *image, AttachContext *context);
XOL_API void xol_utility_setup(int argc, char **argv, AttachContext *context,
                               const UtilityOptionSpec *accepted, const char *usage_file);
XOL_API int32_t xol_find_repository(const char *name, const AttachContext *context);

/* Key-file B-tree.  fd is a key file the caller opened (read access for the
 * searches, read-write for the changes) and keeps owning.
 * Locks: the plain forms take the whole-file lock themselves (shared for a
 * search, exclusive for a change) and release it; the _lock forms and the
 * steps handed a node image expect the caller to hold it.
 * Results: searches give SEARCH_FOUND, SEARCH_BEFORE, SEARCH_AFTER,
 * SEARCH_AFTER_LAST (the _end forms), SEARCH_NO_RECORD, or
 * SEARCH_READ_FAILED (-1) when the file cannot be read or is damaged; the
 * changes give 0, or 1 when the key is not there, the file cannot be read or
 * written, or a node on the path is damaged.
 * All or nothing: a change writes its nodes through the journal
 * "<key file>-journal" beside the key file (made by the first change, with
 * the key file's group and mode less write for others; searches never make
 * one): one that returned 0 stays whatever happens to the process; one that
 * returned 1 left nothing, or (a write that failed twice after the commit) is
 * completed by the next operation on the file.  A process killed during a
 * change leaves either nothing or a journal the next operation completes
 * before it does anything else; searches read through it meanwhile.
 * The journal is trusted as far as the key file: owned by the key file's
 * owner, root, or (key file group-writable) an account of its group with the
 * journal in that group, and writable by nobody else.  Any other journal, and
 * one that cannot be read, fails every search (-1) and change (1); the reason
 * in words goes to the thread's last reason, which the tools print.
 * Names: a change fails on a key file that no longer has a name (removed or
 * replaced while open: open it again by name) or that has more than one
 * (hard links, or the file itself bind-mounted at this name: mount its
 * folder instead); a search through a second name fails unless the journal
 * beside that name is the key file's own (a bind mount of the file: never).
 * A committed change is applied only over the bytes it was made from: a
 * stale copy of a journal put back, or one whose entries lie past the file's
 * end, fails every search and change with the reason and is kept for the
 * operator.
 * Descriptors: a descriptor is bound to its key file from its first call
 * here until vyr_closef closes it or vyr_openf opens a file onto its number
 * again; a search through a bound descriptor asks the system nothing, and a
 * change checks the file once per hold of the write lock.  A descriptor
 * closed or replaced behind the runtime (close, dup2 onto it) must not be
 * given to these functions before vyr_openf opens it again: its binding
 * still names the old file.  XOL_CHECK_DESCRIPTORS=1 checks the binding on
 * every call (failing it with the reason), for a host hunting such a misuse.
 * Waiting: a search that meets a writer's hold waits for that hold only, and
 * readers taking the read lock through vyr_lockf_read queue the same way;
 * after a hold that readers waited for they get a turn (thrice the hold, at
 * most 1 ms) before the next hold, and readers queue behind a waiting writer.  A journal is applied
 * only to the file it was made for (device, inode and birth time or inode generation). fork: a
 * child's lock calls (these plain forms, vyr_lockf_read, vyr_lockf_write, vyr_unlockf) never touch
 * its parent's locks: the first one on a descriptor the child inherited reopens the file through
 * /proc/self/fd and puts the new open file description in that descriptor's place (same number,
 * access, offset and close-on-exec flag; its offset is then the child's own).  When the file cannot
 * be opened again by the child, the call fails and locks nothing.  The library's own mutexes are
 * taken around fork, so a child's first call never waits for a thread its parent had. SIGBUS: nodes
 * are read through a mapping of the key file; a file cut short under it would raise SIGBUS.  The
 * first search installs one process-wide SIGBUS handler (sigaction) that fails such a read and
 * passes every other SIGBUS to the handler installed before it (or the default action).  A host
 * that installs its own SIGBUS handler later must chain to the one it
 * replaced for faults that are not its own.
 * Threads: operations on different descriptors may run at once; one
 * descriptor is used by one thread at a time. */
/* Keys, allocation (a change of its own) and the backup mirror. */
XOL_API int xol_btree_key_gt(const KeyRecord *a, const KeyRecord *b);
XOL_API int xol_btree_key_lt(const KeyRecord *a, const KeyRecord *b);
XOL_API int xol_btree_allocate(int fd, NodeRef *ref);
XOL_API void xol_btree_backup_info(RepositoryView *view, int file_set, int copy_fd);
XOL_API void xol_btree_UpdateKeyFileCopy(int64_t offset, const void *data, int count);
/* Search. */
XOL_API int xol_btree_search(int fd, int32_t id, const Timestamp *time, KeyRecord *result);
XOL_API int xol_btree_search_lock(int fd, int32_t id, const Timestamp *time, KeyRecord *result);
XOL_API int xol_btree_search_end(int fd, int32_t id, const Timestamp *time, KeyRecord *result);
XOL_API int xol_btree_find_key(int fd, KeyNode *node, int32_t id, const Timestamp *time,
                               KeyRecord *result);
XOL_API int xol_btree_find_key_end(int fd, KeyNode *node, int32_t id, const Timestamp *time,
                                   KeyRecord *result, int *flag);
XOL_API int xol_btree_last_search(int fd, int32_t id, KeyRecord *result);
XOL_API int xol_btree_last_search_lock(int fd, int32_t id, KeyRecord *result);
XOL_API int xol_btree_last_find_key(int fd, KeyNode *node, int32_t id, KeyRecord *result);
/* Insertion. */
XOL_API int xol_btree_insert(int fd, const KeyRecord *record);
XOL_API int xol_btree_insert_lock(int fd, const KeyRecord *record);
XOL_API int xol_btree_split_child(int fd, KeyNode *parent, int slot, KeyNode *child);
XOL_API int xol_btree_insert_nonfull(int fd, KeyNode *node, const KeyRecord *record);
/* Deletion. */
XOL_API int xol_btree_delete(int fd, const KeyRecord *key);
XOL_API int xol_btree_delete_lock(int fd, const KeyRecord *key);
XOL_API int xol_btree_delete_key(int fd, KeyNode *node, const KeyRecord *key);
XOL_API int xol_btree_delete_found(int fd, KeyNode *node, int slot, const KeyRecord *key);
XOL_API int xol_btree_delete_subtree(int fd, KeyNode *node, int slot, const KeyRecord *key);
XOL_API int xol_btree_delete_find_first(int fd, KeyNode *node, KeyRecord *first);
XOL_API int xol_btree_delete_find_last(int fd, KeyNode *node, KeyRecord *last);
/* Update. */
XOL_API int xol_btree_update(int fd, const KeyRecord *key, const KeyRecord *values);
XOL_API int xol_btree_update_lock(int fd, const KeyRecord *key, const KeyRecord *values);
XOL_API int xol_btree_update_key(int fd, KeyNode *node, const KeyRecord *key,
                                 const KeyRecord *values);

/* Security attributes.  xol_create_sec_attr fills a caller-owned record
 * with a descriptor naming the historian group (XOL_HISTORIAN_GROUP, else
 * the caller's effective group; -2502 when the name does not resolve);
 * hand it to the create call and release it with xol_free_sec_attr right
 * after, whatever the create returned.  Every named object the library
 * creates gets mode 0660 and that group: other accounts get no access. */
XOL_API StatusCode xol_create_sec_attr(SecurityAttributes *attributes);
XOL_API StatusCode xol_free_sec_attr(SecurityAttributes *attributes);

/* Historian locks.  Named mutexes shared by every historian process of the
 * instance: the map table, the event queue, and per repository its
 * arc-control data and its archives.  A lock is owned by the thread that
 * took it, is re-entrant within that thread (each lock needs its unlock),
 * and is waited for without a time limit; the mutex of a holder that died
 * passes to the next waiter.  Results: 0, or -2516 when the mutex is not
 * open in this process (before the attach, or after the detach), -2533 for
 * a repository index outside the table.  The library's own code never
 * holds two historian locks at once.
 * The variants ending in 2 name the caller's module for the lock metrics;
 * while collection is on every lock is timed (two clock reads). */
XOL_API StatusCode xol_create_map_table_mutex(void);
XOL_API StatusCode xol_open_map_table_mutex(void);
XOL_API StatusCode xol_close_map_table_mutex(void);
XOL_API StatusCode xol_lock_map_table(void);
XOL_API StatusCode xol_lock_map_table2(ModuleId module);
XOL_API StatusCode xol_unlock_map_table(void);
XOL_API StatusCode xol_create_event_queue_mutex(void);
XOL_API StatusCode xol_open_event_queue_mutex(void);
XOL_API StatusCode xol_close_event_queue_mutex(void);
XOL_API StatusCode xol_lock_event_queue(void);
XOL_API StatusCode xol_lock_event_queue2(ModuleId module);
XOL_API StatusCode xol_unlock_event_queue(void);
XOL_API StatusCode xol_create_repositories_mutex(int32_t mode, int32_t count);
XOL_API StatusCode xol_close_repositories_mutex(int32_t count);
XOL_API StatusCode xol_lock_arc_control(int32_t index);
XOL_API StatusCode xol_unlock_arc_control(int32_t index);
XOL_API StatusCode xolsys_lock_archives(int32_t index);
XOL_API StatusCode xolsys_lock_archives2(int32_t index, ModuleId module);
XOL_API StatusCode xolsys_unlock_archives(int32_t index);

/* Lock metrics: segment.  "Global\XOLPERF", optional: the process that
 * owns the measurement creates it (the server), xol_internal_open opens it
 * when it exists and enters the process in its table; a process without it
 * records nothing.  Process-wide state. */
XOL_API StatusCode CreateXOLLockMetricsSharedMemory(const LockMetricsHeader *record);
XOL_API StatusCode OpenXOLLockMetricsSharedMemory(void);
XOL_API StatusCode CloseXOLLockMetricsSharedMemory(void);
/* Lock metrics: query and administration.  The data and administration
 * functions take the event-queue lock themselves (re-entrant: a caller may
 * hold it).  The data
 * functions copy the header, the process table and one lock object's
 * counters into caller-owned buffers: `processes` and `counters` must each
 * hold the segment's process count of entries (header.process_count, what
 * the segment was created with), as that many are written whatever the
 * buffers' size.  The first argument, `positive`, must be above zero (else
 * -5018) and is not otherwise read: pass the capacity of the buffers in
 * entries.  The process count is known before the first call from the
 * configuration image: the history server (xolserver -p N, 64 by default)
 * stores it in image->header.server_words[2] once server_words[0] holds
 * 0x534C4F58 ("XOLS"); with another server, size the buffers for the count
 * it creates the segment with.  Results: 0, -5048 while
 * collection is off (the data functions), or another code of -5001..-5051
 * (GetXOLLockMetricsErrorMessage words it).  A process's counters are
 * cleared when it detaches; CleanUpXOLProcessEntries frees the entries of
 * processes that ended. */
XOL_API StatusCode GetXOLLockMetricsDataForQueue(int32_t positive, LockMetricsHeader *header,
                                                 LockProcessEntry *processes,
                                                 LockCounters *counters);
XOL_API StatusCode GetXOLLockMetricsDataForMap(int32_t positive, LockMetricsHeader *header,
                                               LockProcessEntry *processes, LockCounters *counters);
XOL_API StatusCode GetXOLLockMetricsDataForRepository(int32_t positive, int32_t repository,
                                                      LockMetricsHeader *header,
                                                      LockProcessEntry *processes,
                                                      LockCounters *counters);
XOL_API StatusCode EnableDisableXOLLockMetricsData(int32_t mode);
XOL_API int32_t GetXOLLockMetricsOperationMode(void);
XOL_API StatusCode ClearAllXOLLockMetricsData(void);
XOL_API StatusCode GetXOLConfigBuckets(BucketBound *buckets);
XOL_API StatusCode SetXOLConfigBuckets(const BucketBound *buckets);
XOL_API StatusCode CleanUpXOLProcessEntries(int32_t *cursor, int32_t count);
XOL_API StatusCode EnableDisableXOLDisplayFunctionNames(int32_t flag);
/* Lock metrics: texts.  On entry *length holds the buffer's capacity (at
 * least 1); on return the characters written, without the NUL. */
XOL_API void GetXOLCurrentModuleName(ModuleId module, char *text, uint32_t *length);
XOL_API void GetXOLLockMetricsErrorMessage(StatusCode code, char *text, uint32_t *length);

/* Point share.  "Global\XOLPointShareMemory" and its file
 * "$TALX_REPOSITORY_DAT/XOLPOINTSHARE.dat": one process creates the share,
 * the others open it; a process holds at most one handle (process-wide).
 * The share has no lock of its own: the functions ending in _nolock expect
 * the caller to serialise every user of the share (the tools hold the
 * event-queue lock).  The save writes a new file renamed over the old one;
 * the load replaces the whole share by the file's image when its counts
 * match the share's. */
XOL_API StatusCode xol_create_point_share(int16_t keep, int32_t set_count, int32_t entry_count,
                                          void **view);
XOL_API StatusCode xol_open_point_share(int16_t map, void **view);
XOL_API StatusCode xol_map_point_share(void **view);
XOL_API StatusCode xol_unmap_point_share(void **view);
XOL_API StatusCode xol_close_point_share(int16_t unmap, void **view);
XOL_API StatusCode xol_save_point_share_nolock(Timestamp time, void *view);
XOL_API StatusCode xol_load_point_share_nolock(void **view);
XOL_API StatusCode xol_put_changed_flag_pointshare_nolock(void *view, int32_t value);
/* Working lists and free list.  The view is the start of the mapped share;
 * -2503 when the process holds no point-share handle or the view is null.
 * The caller serialises the users, as for the point share. */
XOL_API StatusCode xol_add_to_working_list_nolock(void *view, int32_t set, int32_t data1,
                                                  int32_t data2, int32_t data3, int32_t data4,
                                                  int32_t data5, int32_t data6, int32_t data7,
                                                  int32_t list_type, int32_t *entry);
XOL_API StatusCode xol_remove_from_working_list_nolock(void *view, int32_t set, int32_t entry);
XOL_API StatusCode xol_is_space_left_in_pointshare_nolock(void *view);
XOL_API StatusCode xol_is_enough_entries_in_pointshare_nolock(void *view, int32_t needed);
XOL_API StatusCode CheckFreeList(void *view);
XOL_API StatusCode CheckWorkingList(void *view, int32_t set, int32_t list_type);
XOL_API StatusCode CheckAllWorkingLists(void *view, int32_t set);

/* Data maps and event headers.  Maps 1 to 17 are built in; the others are
 * read from the attached image's table maps (12 when there is no such map).
 * Nothing is allocated: the caller's code buffer holds up to
 * XOL_MAP_MAX_CODES codes.  The event-header readers never read at or past
 * the limit (-102 when a header would run past it). */
XOL_API StatusCode vyr_map_data(const AttachContext *context, int32_t map, int16_t *codes,
                                int32_t *element_count, int32_t *record_length);
XOL_API StatusCode vyr_map_data_length(const AttachContext *context, int32_t map,
                                       int32_t *record_length);
XOL_API StatusCode xol_read_event_header(const AttachContext *context, const uint8_t *record,
                                         EventHeader *header, int32_t extension[2],
                                         int32_t position, int32_t limit, int32_t *consumed);
XOL_API StatusCode xol_read_event_header_data(int32_t record_length, const uint8_t *record,
                                              EventHeader *header, int32_t extension[2],
                                              int32_t position, int32_t limit, int32_t *consumed);

/* File opening and write locking, 600 attempts one second apart.  The
 * descriptor belongs to the caller (vyr_closef).  With an error-number
 * address, it holds the last failed attempt's errno.  xol_lockf_write gives
 * 0 with the whole-file write lock held, or 8 after the last attempt. */
XOL_API int32_t xol_openf(const char *path, int32_t flags, int32_t mode, int32_t *error);
XOL_API int32_t xol_lockf_write(int32_t fd, int32_t *error);

#ifdef __cplusplus
}
#endif

#endif /* XOLSYS_H */
