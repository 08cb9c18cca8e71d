// Target-mode fibre-channel host bus adapters, for a machine that has none.
// The adapters and their ports are read from the node's platform state
// folder ($QZM_PLATFORM_DIR, default /var/lib/qzm-platform), file
// "fc-target-ports", one port per line:
//     <adapter-name> <port-state> <port-wwn> [<symbolic-name>]
// port-state is a number of the port-state list below or its word
// (online, offline, bypassed, diagnostics, linkdown, error, loopback) or
// "unreadable" (the port's attributes cannot be read); port-wwn is 16 hex
// digits. Lines of one adapter name make one adapter, in order of first
// appearance; '#' starts a comment. Without the file there are no target
// adapters. The file is read at HBA_LoadLibrary and again at every
// Sun_HBA_GetNumberOfTgtAdapters, so each probe sees the current states.
#ifndef PLATFORM_HBA_H
#define PLATFORM_HBA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t HBA_STATUS;
typedef uint32_t HBA_HANDLE;
typedef uint32_t HBA_UINT32;
typedef uint32_t HBA_PORTSTATE;

#define HBA_STATUS_OK 0
#define HBA_STATUS_ERROR 1
#define HBA_STATUS_ERROR_NOT_SUPPORTED 2
#define HBA_STATUS_ERROR_INVALID_HANDLE 3
#define HBA_STATUS_ERROR_ARG 4
#define HBA_STATUS_ERROR_ILLEGAL_WWN 5
#define HBA_STATUS_ERROR_ILLEGAL_INDEX 6
#define HBA_STATUS_ERROR_MORE_DATA 7
#define HBA_STATUS_ERROR_STALE_DATA 8
#define HBA_STATUS_SCSI_CHECK_CONDITION 9
#define HBA_STATUS_ERROR_BUSY 10
#define HBA_STATUS_ERROR_TRY_AGAIN 11
#define HBA_STATUS_ERROR_UNAVAILABLE 12

#define HBA_PORTSTATE_UNKNOWN 1
#define HBA_PORTSTATE_ONLINE 2
#define HBA_PORTSTATE_OFFLINE 3
#define HBA_PORTSTATE_BYPASSED 4
#define HBA_PORTSTATE_DIAGNOSTICS 5
#define HBA_PORTSTATE_LINKDOWN 6
#define HBA_PORTSTATE_ERROR 7
#define HBA_PORTSTATE_LOOPBACK 8

typedef struct HBA_wwn {
    uint8_t wwn[8];
} HBA_WWN;

typedef struct HBA_AdapterAttributes {
    char Manufacturer[64];
    char Model[256];
    HBA_UINT32 NumberOfPorts;
} HBA_ADAPTERATTRIBUTES;

typedef struct HBA_PortAttributes {
    HBA_WWN NodeWWN;
    HBA_WWN PortWWN;
    HBA_PORTSTATE PortState;
    char PortSymbolicName[256];
} HBA_PORTATTRIBUTES;

// Reads the state file; HBA_STATUS_ERROR when it exists but cannot be read.
HBA_STATUS HBA_LoadLibrary(void);
HBA_STATUS HBA_FreeLibrary(void);
// The number of target-mode adapters (0 without the library loaded).
HBA_UINT32 Sun_HBA_GetNumberOfTgtAdapters(void);
// Copies adapter `index`'s name (at most 256 bytes with the NUL) into name.
HBA_STATUS Sun_HBA_GetTgtAdapterName(HBA_UINT32 index, char *name);
// A handle for the adapter of that name; 0 when the open failed.
HBA_HANDLE Sun_HBA_OpenTgtAdapter(char *name);
HBA_STATUS HBA_GetAdapterAttributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES *attributes);
HBA_STATUS HBA_GetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 port, HBA_PORTATTRIBUTES *attributes);
void HBA_CloseAdapter(HBA_HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif
