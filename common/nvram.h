// Controller NVRAM variables (OEM IPMI request netFn 0x36, cmd 0x02 over KCS)
// and the reverse proxy's flag files.
#pragma once
#include <cstdint>

// Variables: "JTHVM8" (test-trap interval), "JTHVM9" (CPU and memory logging
// interval), "JTHVMA" (logical-disk logging interval), 4 bytes each;
// "JTHVM6" (reverse mode), 1 byte. A reader that finds one missing creates it
// with 0.
constexpr uint8_t kEvNotFound = 0x88;

// 0 only when the request ran and its completion code is 0, else 1. The
// handle is not used: the variables always travel over KCS.
int OsExecuteOEMNVRAMAccessCommand(int handle, const uint8_t* request, uint16_t requestLength, uint8_t* reply,
                                   uint16_t replyLength);
// 0 when the request ran (*status then valid), 1 otherwise. *valueLength is 0
// unless a value was copied (status 0 and the value fits size).
int OsGetEV(int handle, const char* name, void* value, uint16_t size, uint8_t* status, uint64_t* valueLength);
int OsSetEV(int handle, const char* name, const void* value, uint16_t length, uint8_t* status);

// which: 8 "JTHVM8", 9 "JTHVM9", 10 "JTHVMA". Seconds, 0 = off or not readable.
uint32_t getIntervalEV(int which);
// 0 success, 1 failure.
int setIntervalEV(int which, uint32_t seconds);
// The reverse-mode byte, 0 = off or not readable.
uint8_t getRevModeConfig();
int setRevModeConfig(uint8_t mode);

// Reverse proxy flag files (root-owned plain files under "/opt/wqsdv/tmp").
constexpr const char* kRvlRevRunningFile = "/opt/wqsdv/tmp/rvlrevrunning.text";
constexpr const char* kRvlRevWqsStopFile = "/opt/wqsdv/tmp/rvlrevwqsstop.text";
constexpr const char* kRvlRevBmcStopFile = "/opt/wqsdv/tmp/rvlrevbmcstop.text";
bool is_rvlrev_running();
void set_rvlrev_running();
void clear_rvlrev_running();
void request_rvlrev_stop();
bool is_rvlrev_wqs_stop_requested();
bool is_rvlrev_bmc_stop_requested();
void clear_rvlrev_wqs_stop();
void clear_rvlrev_bmc_stop();
