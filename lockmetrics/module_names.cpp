// Names of the ModuleIds 1000..1074: the historian functions that name
// themselves when they take a measured lock.
#include "lockmetrics/text_result.h"
#include "xolsys.h"

namespace xol::lockmetrics {
namespace {

// The id that entry 0 of the table stands for. The lookup uses it twice, as the lowest id it
// accepts and as the amount it subtracts to get an index, so a different value here would move
// every name to another id.
constexpr ModuleId kFirstModule = 1000;

// Position alone ties a name to its id: entry k belongs to id 1000 + k, and the numbers at the
// right are only a reading aid. Id 1014, which the open call passes when it takes the event-queue
// lock, lands on entry 14. Inserting or removing a name in the middle renames every id after it,
// so a new one goes at the end.
constexpr const char* kModuleNames[] = {
    "GETXOLQUEUES",                          // 1000
    "xol_get_rep_queue_info",                // 1001
    "xol_bclear_local",                      // 1002
    "xol_add_pointshare",                    // 1003
    "xol_delete_pointshare",                 // 1004
    "xol_is_space_left_in_pointshare",       // 1005
    "xol_is_enough_entries_in_pointshare",   // 1006
    "xol_save_point_share",                  // 1007
    "xol_load_point_share",                  // 1008
    "xol_put_changed_flag_pointshare",       // 1009
    "xol_get_xolpointinfo",                  // 1010
    "xol_get_xolpoint_index",                // 1011
    "xol_move_xolpoint",                     // 1012
    "xol_queue_summary_local",               // 1013
    "OpenXOLLockMetricsSharedMemory",        // 1014
    "GetXOLLockMetricsDataForQueue",         // 1015
    "EnableDisableXOLLockMetricsData",       // 1016
    "GetXOLLockMetricsOperationMode",        // 1017
    "ClearAllXOLLockMetricsData",            // 1018
    "GetXOLConfigBuckets",                   // 1019
    "SetXOLConfigBuckets",                   // 1020
    "GetXOLLockMetricsDataForRepository",    // 1021
    "getevent",                              // 1022
    "getevent2",                             // 1023
    "shift_archive",                         // 1024
    "GetXOLPointShareHeader",                // 1025
    "GetRepositoryInfo",                     // 1026
    "BuildMapIndex",                         // 1027
    "GetHistoryPointInfo",                   // 1028
    "CheckFreeListWrapper",                  // 1029
    "CheckWorkingListWrapper",               // 1030
    "CheckAllWorkingListsWrapper",           // 1031
    "RefreshMapIndex",                       // 1032
    "RemoveHistoryPoint",                    // 1033
    "AddOneHistoryPoint",                    // 1034
    "QCLEAR",                                // 1035
    "LockArchiveArray",                      // 1036
    "xol_summary",                           // 1037
    "derive_mean",                           // 1038
    "empty_next_bucket",                     // 1039
    "remove_old_cache",                      // 1040
    "remove_old_cache2",                     // 1041
    "shift_archive2",                        // 1042
    "store_event",                           // 1043
    "storedefs",                             // 1044
    "xol_find_eventx",                       // 1045
    "xol_find_last_arc_rec",                 // 1046
    "xol_find_last_arc_rec2",                // 1047
    "xol_find_next_rec",                     // 1048
    "xol_find_arc_rec",                      // 1049
    "xol_find_arc_rec2",                     // 1050
    "xol_find_arc_rec3",                     // 1051
    "xol_find_arc_rec4",                     // 1052
    "xol_find_timex",                        // 1053
    "xol_get_actuals_rev",                   // 1054
    "xol_get_actuals_rev2",                  // 1055
    "xol_get_cache_hdr_t2",                  // 1056
    "xol_dismount_local",                    // 1057
    "xol_get_arc_data",                      // 1058
    "xol_get_arc_gbl",                       // 1059
    "xol_mount_local",                       // 1060
    "archive_check",                         // 1061
    "init_rep",                              // 1062
    "xol_summary_local",                     // 1063
    "xol_backup",                            // 1064
    "xol_dismount",                          // 1065
    "xol_mount",                             // 1066
    "xol_restore",                           // 1067
    "GetXOLLockMetricsDataForMap",           // 1068
    "xol_put_map",                           // 1069
    "CleanUpXOLProcessEntries",              // 1070
    "EnableDisableXOLDisplayFunctionNames",  // 1071
    "xol_qrate",                             // 1072
    "xol_save_map",                          // 1073
    "xol_get_repository_metrics",            // 1074
};
// Derived from the array, so the upper bound of the lookup follows the table when a name is
// appended.
constexpr int kModuleCount = sizeof(kModuleNames) / sizeof(kModuleNames[0]);
// Ids 1000 to 1074 inclusive make 75 names. A dropped line or a lost comma, which would join two
// neighbouring literals into one, stops the build here. Two names in swapped places keep the count
// and pass unnoticed.
static_assert(kModuleCount == 75);

}  // namespace
}  // namespace xol::lockmetrics

// Looks the id up by its distance from the first one and leaves the writing of the result to
// return_table_text. No status comes back, and text and length are handed on without being tested
// or changed here.
extern "C" XOL_API void GetXOLCurrentModuleName(ModuleId module, char* text,
                                                std::uint32_t* length) {
  using namespace xol::lockmetrics;
  // The order of the two tests matters: the subtraction runs only for ids of at least 1000, so the
  // difference cannot be negative or wrap. Id 1074 gives 74, the last entry; 1075 gives 75 and is
  // refused, as is 999 by the first test.
  const bool named = module >= kFirstModule && module - kFirstModule < kModuleCount;
  // The table is indexed only when the range test held. Otherwise a null pointer says that there
  // is no name, and the prefix and the id go along in both cases.
  return_table_text(named ? kModuleNames[module - kFirstModule] : nullptr, "ModuleId=", module,
                    text, length);
}
