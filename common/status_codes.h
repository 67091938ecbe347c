// The library's status codes, by name, for the library's own code (the C
// interface returns the numbers).  The numbers are the design's; the texts
// live in text/message.txt (and, for -5001 to -5051, in
// lockmetrics/status_texts.cpp), which this list follows.
#pragma once

#include "xolsys.h"

// Unable to write the configuration or tuning file
constexpr StatusCode kUnableWriteConfigurationTuningFile = -1072;
// Configuration file header is short or of an unknown version
constexpr StatusCode kConfigurationFileHeaderShortUnknownVersion = -1073;
// Configuration file: a repository record is short or damaged
constexpr StatusCode kConfigurationFileRepositoryRecordShortDamaged = -1074;
// Configuration file: a file-set array is short or damaged
constexpr StatusCode kConfigurationFileFileSetArrayShort = -1075;
// File set %d does not exist in this repository
constexpr StatusCode kFileSetDoesNotExistRepository = -2007;
// Repository %s does not exist
constexpr StatusCode kRepositoryDoesNotExist = -2008;
// Options -s I and -s U cannot be used together
constexpr StatusCode kOptionsSIAndSU = -2106;
// Options -s R and -s W cannot be used together
constexpr StatusCode kOptionsSRAndSW = -2108;
// Unable to allocate a security descriptor
constexpr StatusCode kUnableAllocateSecurityDescriptor = -2500;
// Unable to build the access list for the historian group
constexpr StatusCode kUnableBuildAccessListHistorianGroup = -2502;
// A required argument is missing
constexpr StatusCode kRequiredArgumentMissing = -2503;
// Shared memory already exists or is already held by this process
constexpr StatusCode kSharedMemoryAlreadyExistsAlreadyHeld = -2504;
// Unable to create shared memory
constexpr StatusCode kUnableCreateSharedMemory = -2505;
// Unable to open shared memory: is the history server running?
constexpr StatusCode kUnableOpenSharedMemoryHistoryServer = -2506;
// Unable to map a view of shared memory
constexpr StatusCode kUnableMapViewSharedMemory = -2507;
// Unable to unmap a view of shared memory
constexpr StatusCode kUnableUnmapViewSharedMemory = -2509;
// The shared configuration image does not fit its segment
constexpr StatusCode kSharedConfigurationImageDoesNotFit = -2510;
// This process holds no shared memory handle
constexpr StatusCode kProcessHoldsNoSharedMemoryHandle = -2511;
// This process already holds a shared memory handle
constexpr StatusCode kProcessAlreadyHoldsSharedMemoryHandle = -2512;
// The shared memory view is null
constexpr StatusCode kSharedMemoryViewNull = -2513;
// The mutex slot already holds a handle
constexpr StatusCode kMutexSlotAlreadyHoldsHandle = -2514;
// The mutex is not open
constexpr StatusCode kMutexNotOpen = -2516;
// Unable to create a mutex
constexpr StatusCode kUnableCreateMutex = -2517;
// Unable to open a mutex: it does not exist or access was refused
constexpr StatusCode kUnableOpenMutexDoesNotExist = -2518;
// Repository count for the repository mutexes is 0 or less
constexpr StatusCode kRepositoryCountRepositoryMutexes0Less = -2522;
// The mutex or repository mutex table is already present
constexpr StatusCode kMutexRepositoryMutexTableAlreadyPresent = -2523;
// Unable to create the repository mutexes
constexpr StatusCode kUnableCreateRepositoryMutexes = -2524;
// Unable to open the arc control mutex
constexpr StatusCode kUnableOpenArcControlMutex = -2525;
// Waiting for the arc control mutex failed
constexpr StatusCode kWaitingArcControlMutexFailed = -2526;
// Releasing the arc control mutex failed
constexpr StatusCode kReleasingArcControlMutexFailed = -2527;
// Unable to open the archives mutex
constexpr StatusCode kUnableOpenArchivesMutex = -2529;
// Waiting for the archives mutex failed
constexpr StatusCode kWaitingArchivesMutexFailed = -2530;
// Releasing the archives mutex failed
constexpr StatusCode kReleasingArchivesMutexFailed = -2531;
// Repository or set index out of range
constexpr StatusCode kRepositorySetIndexOutRange = -2533;
// Unable to prepare the repository locks
constexpr StatusCode kUnablePrepareRepositoryLocks = -2534;
// No free point-share entry
constexpr StatusCode kNoFreePointShareEntry = -2535;
// Point-share list type is not 1 to 4
constexpr StatusCode kPointShareListTypeNot1To4 = -2536;
// Point-share entry index out of range or not the only list member
constexpr StatusCode kPointShareEntryIndexOutRange = -2537;
// The point-share list is empty
constexpr StatusCode kPointShareListEmpty = -2538;
// Point-share list walk ended on another entry
constexpr StatusCode kPointShareListWalkEndedOn = -2539;
// Point-share list forward and backward counts differ
constexpr StatusCode kPointShareListForwardAndBackward = -2540;
// Unable to write the point-share file
constexpr StatusCode kUnableWritePointShareFile = -2541;
// Unable to open the point-share file
constexpr StatusCode kUnableOpenPointShareFile = -2542;
// The point-share file is short or does not match
constexpr StatusCode kPointShareFileShortDoesNot = -2543;
// Failed to get string attribute from xml file.
constexpr StatusCode kFailedGetStringAttributeXmlFile = -5001;
// Invalid Pointers.
constexpr StatusCode kInvalidPointers = -5018;
// Invalid number of processes.
constexpr StatusCode kInvalidNumberProcesses = -5027;
// TALXPerf shared-memory already exist.
constexpr StatusCode kTALXPerfSharedMemoryAlreadyExist = -5033;
// Failed to set the security descriptor.
constexpr StatusCode kFailedSetSecurityDescriptor = -5036;
// Failed to create file mapping.
constexpr StatusCode kFailedCreateFileMapping = -5037;
// Already open the shared-memory.
constexpr StatusCode kAlreadyOpenSharedMemory = -5038;
// Failed to open file mapping.
constexpr StatusCode kFailedOpenFileMapping = -5039;
// shared-memory is not yet open.
constexpr StatusCode kSharedMemoryNotYetOpen = -5040;
// Failed to map view of file.
constexpr StatusCode kFailedMapViewFile = -5041;
// shared-memory is not yet map.
constexpr StatusCode kSharedMemoryNotYetMap = -5042;
// Failed to unmap view of file.
constexpr StatusCode kFailedUnmapViewFile = -5043;
// This process already has an entry in the table.
constexpr StatusCode kProcessAlreadyHasEntryTable = -5044;
// Process table is already full.
constexpr StatusCode kProcessTableAlreadyFull = -5045;
// Failed to get executable name.
constexpr StatusCode kFailedGetExecutableName = -5046;
// This process is not in the process table.
constexpr StatusCode kProcessNotProcessTable = -5047;
// LockMetrics data is OFF.
constexpr StatusCode kLockMetricsDataOFF = -5048;
// LockMetrics data is disable.
constexpr StatusCode kLockMetricsDataDisabled = -5049;
// LockMetrics data is disable.
constexpr StatusCode kLockMetricsCollectionOn = -5050;
// Invalid min and max in buckets configuration data.
constexpr StatusCode kInvalidMinAndMaxBucketsConfiguration = -5051;
