// The cell's global options.
//
// One process-wide record, zeroed at load, that the context points at
// (CmnGlobalOptionsEnsure).  It holds one field per option: a 32-bit integer
// for a number option (times in seconds), or a fixed text field of the
// option's length plus one byte for the terminating NUL.  A few fields are
// shared by two or more keys, as noted.  Field names are the option keys
// (a dotted key in camel case: capability.hyplink.vcd -> capabilityHyplinkVcd).
//
// The reader (globaldispatch.h) fills the record.  An agent never runs it, so
// there the record keeps its initial state: every number 0, every text empty.
#pragma once

#include <cstdint>

struct GlobalOptions {
  // Logging
  int32_t LogCrsEvents;
  int32_t EventLogMessages;
  int32_t SmLogStartStop;
  int32_t EventLogAudit;
  int32_t AuditLogEnable;
  int32_t AuditLogRetention;
  int32_t LogChangedProtection;
  int32_t LogChangedProtectionRetention;
  // Limits
  int32_t MaxSessions;
  int32_t MaxBSessions;
  int32_t MaxMaPerSm;
  int32_t MaxDaPerMa;
  int32_t MaxNumberOfMirrors;
  int32_t MaxSessionsPerDay;
  // Cell Server
  int32_t CrsPort;
  int32_t CheckVersions;
  int32_t MaxWaitForSm;
  int32_t SchedulerGranularity;
  char DailyDeleteUnprotectedMediaBaseTime[256];
  char DailyMaintenanceTime[256];
  char DailyTelemetryTime[256];
  char DailyCheckTime[256];
  int32_t DbPurgeArchiveLogCheck;
  int32_t DbPurgeSchedulerLogCheck;
  int32_t DbFreeUnusedSpaceCheck;
  int32_t DbIdbLimitsCheck;
  int32_t DbIdbBackupCheck;
  int32_t DaysOfNoIdbBackup;
  int32_t DbQuickSetScan;
  int32_t CrsThreads;
  int32_t MaxCrsConnections;
  int32_t DisableUiProxy;
  int32_t EnableCommonKeyEntity;
  int32_t KeyEntity;
  char SMTPServer[256];
  char SMTPSenderAddress[321];
  // Media Management
  int32_t MmdLockTimeout;  // seconds
  int32_t MmdReservationTimeout;
  int32_t InitOnLoosePolicy;
  int32_t ReformatFreePoolMedia;
  int32_t MmFairLimit;
  int32_t FileMediumCapacity;
  char NonResidentLocation[81];
  char ClnTapeBCPrefix[37];
  char DevDetectTree[1024];
  int32_t MountDelay;  // seconds
  char MountScript[1024];
  int32_t FreePoolDeallocFreq;
  int32_t EnableSCSIReserveRelease;
  int32_t EnableVolSafeSupport;
  int32_t EnableMCFCompression;
  int32_t CheckNdmpDataFormatType;
  int32_t MmdDumpContextPeriod;
  // Data prot & security
  int32_t OnlyValidObj;
  int32_t StrictPrivacyCheck;
  int32_t HidePrivateObj;
  int32_t IncrOnProtected;
  int32_t UpgradeIncrToFull;
  int32_t EnhIncrMaximumTimeSpan;  // seconds (the key gives days)
  int32_t ForceFull;
  int32_t BackupCatalogProtectionEqualToObject;
  int32_t ExternalScriptMode;
  int32_t StrictSecurityFlags;
  int32_t StrictSecurityContingencyACL;
  int32_t DbPurgeExpiredOvers;
  int32_t CopyDataProtectionEndtimeEqualToBackup;
  int32_t SaveScheduleAllowed;
  int32_t RecalculateMediumProtection;
  int32_t ClearAbortedObjectsProtectionAfterBackup;
  int32_t SetInitialMediumProtection;
  int32_t DoNotClearFailedObjectsProtection;
  int32_t CheckAdditionalUserRestrictions;
  int32_t DoNotScratchMedium;
  // Session Managers
  int32_t SmFirstConn;
  int32_t SmPeerId;
  int32_t SmMaxAgentStartupRetries;
  int32_t MinDelayForConnectionRetry;
  // The SmWaitFor* fields other than SmWaitForDevice and SmWaitForDB hold
  // seconds and have two keys: "<field>Sec" in seconds, then "<field>" in
  // minutes, which overrides it.
  int32_t SmWaitForNewClient;
  int32_t SmWaitForNewBackupClient;
  int32_t SmWaitForNewRestoreClient;
  int32_t SmWaitForFirstClient;
  int32_t SmWaitForFirstBackupClient;
  int32_t SmWaitForFirstRestoreClient;
  int32_t SmWaitForNextRestoreClient;
  int32_t SmWaitForDevice;
  int32_t SmWaitForNegotiation;
  int32_t SmWaitForDB;
  int32_t SmIdleTimeout;  // seconds; also keys "SmConnIdleTimeout", "SmDaIdleTimeout"
  int32_t SmInetReconnectTimeout;
  int32_t SmMaIdleTimeout;
  int32_t CrsSendReceiveTimeout;
  int32_t SmSendReceiveTimeout;
  int32_t SmSendReceiveMonitorTimeout;
  int32_t SmMaxAgentMessages;
  int32_t SmMaxMessagesPerSession;
  int32_t SmAlwaysLockMinDevices;
  int32_t AbortIfMINgtDevices;
  int32_t DeviceFilterMatch;
  int32_t SmDeviceErrorThreshold;
  int32_t ExecScriptOnPreview;
  int32_t BackupPreexecBeforeDevLock;
  int32_t PrePostExecOnEveryVolumeForHostBackup;
  int32_t PostExecOnAbortHostBackup;
  int32_t ScriptOutputTimeout;  // seconds
  int32_t SmDisableScript;
  int32_t UsePanScripts;
  char ScriptUser[256];
  int32_t TreatScriptReturnAsNormal;
  int32_t SessSuccessfulWhenNoObjectsBackedUp;  // or the key "SessSucessfulWhenNoObjectsBackedUp"
  int32_t SessSuccessfulWhenNoObjectsToCopyOrConsolidate;
  int32_t SessionStatusWhenNoObjectToCopy;
  int32_t SessionStatusWhenNoObjectToConsolidate;
  int32_t SessionStatusWhenNoObjectToVerify;
  int32_t PreventDuplicateCopySession;
  int32_t BackupDeviceIdle;
  int32_t UseMaxConc;
  int32_t ALIGNEDDEFAULT;
  int32_t Zr4TapeStatistics;
  int32_t Zr4HeaderCheck;
  int32_t HostBackupExcludesApplyToSingleVolume;
  int32_t HostBackupIncludesApplyToSingleVolume;
  int32_t DisableTestLockonEjectEnter;
  int32_t EnableTestingSessionMessages;
  int32_t EnhIncrPromoteToFullIfNoEnhFull;
  int32_t CopyAutomatedMaxObjects;
  int32_t AbortOnObjectsMoreThanCopyAutomatedMaxObjects;
  int32_t ConsolidationAutomatedMaxObjects;
  int32_t CopyLockDevicesDelay;
  int32_t CopyStartPostBackupOnAbortedSession;
  int32_t CopyDisableBlockRepackaging;
  int32_t ConsolidationStartPostBackupOnAbortedSession;
  int32_t AutomaticDeviceSelectionOrder;
  int32_t EnableRestoreReportStats;
  int32_t EnableXJAforVM;
  int32_t EnableDeviceFilters;
  int32_t AutoConsolidationFilterOutAllButLatestPointInTime;
  int32_t ResumableRestoreDefault;
  int32_t SkipSlotEnumeration;
  int32_t IgnoreMissingFullWhileRestore;
  int32_t SmFirstSessionOfDay;
  int32_t IgnoreObjectLocalityForDeviceSelection;
  int32_t ForceUnlockOfUnusedDevices;
  int32_t SkipBackupHostPath;
  int32_t MaxObjectsPerBackupSession;
  int32_t LANfree;
  int32_t LimitInitGatewayExpansion;
  int32_t ReloadMomCellInfoFilesOnlyWhenModified;
  int32_t ReloadMomCellInfoFilesPeriod;
  // Internal Database
  int32_t DbRecoveryTimeout;
  int32_t DbLoginRetries;
  int32_t DbMaxFilesFound;
  int32_t DbFreeDiskSpace;
  int32_t DbFreeExtFileSpace;
  int32_t DbIdleTimeout;
  int32_t DbLockTries;
  int32_t DbLockTimeout;
  int32_t DbGraceLockDuration;
  int32_t CellResourceTimeout;
  int32_t DbForceImportIfPositionsExist;
  int32_t PurgeBufferSize;
  int32_t ReadRate;
  int32_t DeleteRate;
  int32_t FilenamePurgeLimitPerHost;
  int32_t FilenamePurgeLimitTotal;
  int32_t ConvertFilenamesInIDBDuringBackup;
  int32_t DbIgnoreCorruptedMaCatalog;
  char RecoveryIndexDir[1024];
  char SessionMessagesDir[1024];
  int32_t DbCtmpDatLimit;
  int32_t DbCtmpExtLimit;
  int32_t DbDirsDatLimit;
  int32_t DbFn1ExtLimit;
  int32_t DbFn2ExtLimit;
  int32_t DbFn3ExtLimit;
  int32_t DbFn4ExtLimit;
  int32_t DbFnamesDatLimit;
  int32_t DbMbfconfDatLimit;
  int32_t DbObjExtLimit;
  int32_t DbObjectsDatLimit;
  int32_t DbOvExtLimit;
  int32_t DbOversDatLimit;
  int32_t DbPosDatLimit;
  int32_t DbSesExtLimit;
  int32_t DbSessionsDatLimit;
  int32_t DbCartDatLimit;
  int32_t DbCompDatLimit;
  int32_t DbDevicesDatLimit;
  int32_t DbDevicesExtLimit;
  int32_t DbMediaDatLimit;
  int32_t DbMtoptDatLimit;
  int32_t DbMtoptExtLimit;
  int32_t DbPoolsDatLimit;
  int32_t DbStoresDatLimit;
  int32_t DbStoresExtLimit;
  int32_t DbKeyLimit;
  char DbScriptPath[1024];
  int32_t DcLeaveListCatalogFile;
  int32_t DcEnablePerformanceLog;
  int32_t BrowseHistoryStart;  // seconds (the key gives days)
  int32_t BrowseMPosCache;
  int32_t DCDirAllocation;
  int32_t RepositionWithinRestoredObject;
  int32_t MaxDCDirs;
  int32_t MaxDCFilesADir;
  int32_t defaultDCDirsNum;
  int32_t DcFbCdCacheTreshold;
  int32_t DcFbCdCacheMaxHoleSize;
  int32_t KeepObsoleteSessions;
  int32_t KeepMessages;
  int32_t KeepDiskonlySessions;
  int32_t PurgeDcbfOfMediumWithCopies;
  // Miscellaneous
  int32_t SAPfastBrowse;
  int32_t SwitchoffAuth;
  int32_t QuickMediaFormat;
  int32_t FormatOversPerTransaction;
  int32_t SLEEPControl;
  int32_t ReplaceNonCharacter;
  int32_t BrowseDuplicateRecords;
  int32_t ZeltsvStatusSleep;
  int32_t ZeltsvStatusRetry;
  int32_t ZeltsvStatusSleepInMonitor;
  int32_t ZeltsvSelectTimeout;
  int32_t EnableSANDynamicAddressing;
  int32_t MaintenanceModeGracefulTime;
  int32_t MaintenanceModeShutdownTime;
  int32_t ExceededVariableLoggingType;
  int32_t UpdateSapRmanChannels;
  char KRVXImagePath[1024];
  int32_t SUPPRESSECHO;
  int32_t ShowAllMsgs;
  int32_t ShowOrpDspMsg;
  int32_t HideMethodsPerClient;
  int32_t RptShowPhysicalDeviceInDeviceFlowReport;  // or the key "RptDisplayPhysicalPath"
  int32_t RptDlClientsOnlyInFSNotConfigReport;
  int32_t UsedMedAllSess;
  char StorageOptServer[256];
  int32_t NoGUIRMANScriptParsing;
  int32_t UserSpecifiedMediaPriorityHasHigherImportance;
  int32_t StrlenValidationForUnixCM;
  int32_t BindTimeout;
  int32_t EnableOstrelBackupToTapeForOracle;
  // GUI
  char MonBackupObj[256];
  char MonRestoreObj[256];
  char MonDeviceObj[256];
  char MonVrestoreObj[256];
  char MediaView[256];
  char MagazineView[256];
  char SCSIView[256];
  char JukeboxView[256];
  char FileLibraryView[256];
  char ExternView[256];
  char ACSView[256];
  char DASView[256];
  int32_t MaxDisplayedObjects;
  int32_t ZombieSessionTimeout;
  int32_t AllowExcludesForLV;
  // JGUI/UIPROXY specific
  int32_t ApplicationServerPort;
  int32_t ApplicationServerSecurePort;
  int32_t ApplicationServerEnableSecure;
  int32_t UseJCEForRestartResume;
  // RDBMS (Velocis replacement)
  int32_t IdbRestoreSessionTimeout;
  int32_t AccessViolationOnAssert;
  int32_t SupportOldDCBF;
  int32_t SupportOldDCBFCacheSize;
  int32_t DeleteUnprotectedMediaFreq;
  int32_t DeleteUnprotectedMediaMinimumAge;
  int32_t DeleteUnprotectedMediaForce;
  int32_t DeleteUnprotectedMediaSynchronizeAfterExport;
  int32_t DeleteUnprotectedMediaParallelism;
  int32_t DeleteUnprotectedMediaBatchSize;
  int32_t DeleteUnprotectedMediaAndUnusedSlots;
  int32_t ReplicationDuration;
  // Incubator internal tests
  int32_t TestDynamicSessions;
  int32_t capabilityHyplinkHypervIncremental;
  int32_t capabilityHyplinkVcd;
  int32_t capabilityHyplinkVmwareBrowseJson;
  int32_t WebserviceAuthorization;
  int32_t FacadePrefilterMediaAllocationCandidates;
  int32_t FacadeSortAllocationUnits;
  int32_t FacadeRequestBatchSizeLimit;
  int32_t IdbJobPeriod;
  int32_t CheckDcLockMedia;
  int32_t PurgeDcLockMedia;
  int32_t DisablePeriodicDbReorgCheck;
};

// Points the context's global-options field at the process's record when it
// is unset, and returns the record the context uses (the process's record
// when there is no context).  Never NULL.
GlobalOptions* CmnGlobalOptionsEnsure(void);
