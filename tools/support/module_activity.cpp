/*
 * Turns the number of a library module into a short phrase for a person to read. The phrases stand
 * in one constant table whose rows follow the module numbers without a gap, so a lookup is a range
 * test and a subtraction rather than a search. A compile-time count guards the table's length, and
 * numbers outside it give an empty string. Nothing is set up or changed at run time, so calls can
 * come in any order.
 */
#include "tools/support/module_activity.h"

namespace xoltool {
namespace {

// The number that belongs to row 0. It serves both as the lower limit of the range test and as the
// amount subtracted to get a row, so it must change together with the table's first row.
constexpr ModuleId kFirstModule = 1000;

// One phrase per ModuleId 1000..1074, in the order of the library's names.
constexpr const char* kActivities[] = {
    "reading the queues",                       // 1000 GETXOLQUEUES
    "reading a repository's queue",             // 1001 xol_get_rep_queue_info
    "clearing a buffer",                        // 1002 xol_bclear_local
    "adding a point-share entry",               // 1003 xol_add_pointshare
    "removing a point-share entry",             // 1004 xol_delete_pointshare
    "checking the point share's room",          // 1005 xol_is_space_left_in_pointshare
    "counting the point share's free entries",  // 1006 xol_is_enough_entries_in_pointshare
    "saving the point share",                   // 1007 xol_save_point_share
    "loading the point share",                  // 1008 xol_load_point_share
    "marking the point share changed",          // 1009 xol_put_changed_flag_pointshare
    "reading a point's entry",                  // 1010 xol_get_xolpointinfo
    "finding a point's entry",                  // 1011 xol_get_xolpoint_index
    "moving a point's entry",                   // 1012 xol_move_xolpoint
    "summing up a queue",                       // 1013 xol_queue_summary_local
    "attaching to the lock metrics",            // 1014 OpenXOLLockMetricsSharedMemory
    "reading the event queue's lock metrics",   // 1015 GetXOLLockMetricsDataForQueue
    "switching the lock metrics",               // 1016 EnableDisableXOLLockMetricsData
    "reading the lock-metrics mode",            // 1017 GetXOLLockMetricsOperationMode
    "clearing the lock metrics",                // 1018 ClearAllXOLLockMetricsData
    "reading the lock-metrics buckets",         // 1019 GetXOLConfigBuckets
    "setting the lock-metrics buckets",         // 1020 SetXOLConfigBuckets
    "reading a repository's lock metrics",      // 1021 GetXOLLockMetricsDataForRepository
    "reading an event",                         // 1022 getevent
    "reading an event",                         // 1023 getevent2
    "changing a record",                        // 1024 shift_archive
    "reading the point share's header",         // 1025 GetXOLPointShareHeader
    "reading a repository",                     // 1026 GetRepositoryInfo
    "building the map index",                   // 1027 BuildMapIndex
    "reading a history point",                  // 1028 GetHistoryPointInfo
    "checking the point share's free list",     // 1029 CheckFreeListWrapper
    "checking a working list",                  // 1030 CheckWorkingListWrapper
    "checking the working lists",               // 1031 CheckAllWorkingListsWrapper
    "refreshing the map index",                 // 1032 RefreshMapIndex
    "removing a history point",                 // 1033 RemoveHistoryPoint
    "adding a history point",                   // 1034 AddOneHistoryPoint
    "clearing a queue",                         // 1035 QCLEAR
    "locking the archives",                     // 1036 LockArchiveArray
    "summing up",                               // 1037 xol_summary
    "deriving a mean",                          // 1038 derive_mean
    "emptying the next bucket",                 // 1039 empty_next_bucket
    "removing records",                         // 1040 remove_old_cache
    "removing records",                         // 1041 remove_old_cache2
    "changing a record",                        // 1042 shift_archive2
    "storing a record",                         // 1043 store_event
    "storing definitions",                      // 1044 storedefs
    "finding an event",                         // 1045 xol_find_eventx
    "finding a point's last record",            // 1046 xol_find_last_arc_rec
    "finding a point's last record",            // 1047 xol_find_last_arc_rec2
    "finding the next record",                  // 1048 xol_find_next_rec
    "finding a record",                         // 1049 xol_find_arc_rec
    "finding a record",                         // 1050 xol_find_arc_rec2
    "finding a record",                         // 1051 xol_find_arc_rec3
    "finding a record",                         // 1052 xol_find_arc_rec4
    "finding a time",                           // 1053 xol_find_timex
    "reading current values",                   // 1054 xol_get_actuals_rev
    "reading current values",                   // 1055 xol_get_actuals_rev2
    "reading a cache header",                   // 1056 xol_get_cache_hdr_t2
    "dismounting a file set",                   // 1057 xol_dismount_local
    "reading archive data",                     // 1058 xol_get_arc_data
    "reading an archive's globals",             // 1059 xol_get_arc_gbl
    "mounting a file set",                      // 1060 xol_mount_local
    "checking a key file",                      // 1061 archive_check
    "setting up a repository",                  // 1062 init_rep
    "summing up",                               // 1063 xol_summary_local
    "backing up a key file",                    // 1064 xol_backup
    "dismounting a file set",                   // 1065 xol_dismount
    "mounting a file set",                      // 1066 xol_mount
    "restoring a key file",                     // 1067 xol_restore
    "reading the map table's lock metrics",     // 1068 GetXOLLockMetricsDataForMap
    "storing a table map",                      // 1069 xol_put_map
    "freeing the entries of ended processes",   // 1070 CleanUpXOLProcessEntries
    "switching the display of module names",    // 1071 EnableDisableXOLDisplayFunctionNames
    "working out a rate",                       // 1072 xol_qrate
    "saving a table map",                       // 1073 xol_save_map
    "reading a repository's metrics",           // 1074 xol_get_repository_metrics
};
// Counted from the rows themselves, since the array is declared without a size. With a fixed size,
// a forgotten row would leave a null pointer at the end, and making a string from that is
// undefined; this way a forgotten row makes the count smaller.
constexpr int kActivityCount = sizeof(kActivities) / sizeof(kActivities[0]);
// Stops the build when a row is dropped or added by accident. It cannot see two rows that changed
// places, so the order has to be checked by eye against the numbers beside the rows. To add a
// phrase for 1075, append it as the last row and raise this count to 76.
static_assert(kActivityCount == 75);

}  // namespace

// The phrase alone does not tell which function was meant, because several numbers share one: 1022
// and 1023 both give "reading an event", and 1049 to 1052 all give "finding a record". No row is
// empty, so an empty result means that the number is outside the table.
std::string module_activity(ModuleId module) {
  // The lower limit is tested first, so the subtraction is only made for numbers from 1000 up and
  // cannot give a row before the table. At the upper end 1074 gives 74, the last row, while 1075
  // gives 75 and is turned away.
  if (module < kFirstModule || module - kFirstModule >= kActivityCount) return "";
  // For 1043 this reads row 43, "storing a record".
  return kActivities[module - kFirstModule];
}

}  // namespace xoltool
