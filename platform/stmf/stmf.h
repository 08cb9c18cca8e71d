// The STMF management calls (logical units, views, host and target groups,
// target ports and sessions, service and ALUA state) for a machine without
// the framework. State lives in the node's platform database (platform/store);
// a logical unit's identity and properties also live in a header at the
// start of its backing store, so that the backing store carries them to
// whichever node imports it.
//
// Every call returns STMF_STATUS_SUCCESS (0) or one of the codes below.
// Lists handed out are single allocations that the caller releases with
// stmfFreeMemory. An injected fault of a call (platform/store) answers with
// its code before the call does anything.
#ifndef PLATFORM_STMF_H
#define PLATFORM_STMF_H

#include "platform_boolean.h"

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STMF_STATUS_SUCCESS             0x0000
#define STMF_STATUS_ERROR               0x8000
#define STMF_ERROR_BUSY                 0x8001
#define STMF_ERROR_NOT_FOUND            0x8002
#define STMF_ERROR_MEMBER_NOT_FOUND     0x8003
#define STMF_ERROR_GROUP_NOT_FOUND      0x8004
#define STMF_ERROR_PERM                 0x8005
#define STMF_ERROR_NOMEM                0x8006
#define STMF_ERROR_INVALID_ARG          0x8007
#define STMF_ERROR_EXISTS               0x8008
#define STMF_ERROR_SERVICE_NOT_FOUND    0x8009
#define STMF_ERROR_SERVICE_ONLINE       0x800a
#define STMF_ERROR_SERVICE_OFFLINE      0x800b
#define STMF_ERROR_GROUP_IN_USE         0x800c
#define STMF_ERROR_LUN_IN_USE           0x800d
#define STMF_ERROR_VE_CONFLICT          0x800e
#define STMF_ERROR_CONFIG_NONE          0x800f
#define STMF_ERROR_SERVICE_DATA_VERSION 0x8010
#define STMF_ERROR_INVALID_HG           0x8011
#define STMF_ERROR_INVALID_TG           0x8012
#define STMF_ERROR_PROV_DATA_STALE      0x8013
#define STMF_ERROR_NO_PROP              0x8014
#define STMF_ERROR_NO_PROP_VAL          0x8015
#define STMF_ERROR_MISSING_PROP_VAL     0x8016
#define STMF_ERROR_INVALID_BLOCKSIZE    0x8017
#define STMF_ERROR_FILE_ALREADY         0x8018
#define STMF_ERROR_INVALID_PROPSIZE     0x8019
#define STMF_ERROR_INVALID_PROP         0x8020
#define STMF_ERROR_PERSIST_TYPE         0x8021
#define STMF_ERROR_TG_ONLINE            0x8022
#define STMF_ERROR_ACCESS_STATE_SET     0x8023
#define STMF_ERROR_NO_PROP_STANDBY      0x8024
#define STMF_ERROR_POST_MSG_FAILED      0x8025
#define STMF_ERROR_DOOR_INSTALLED       0x8026
#define STMF_ERROR_FILE_IN_USE          0x8100
#define STMF_ERROR_INVALID_BLKSIZE      0x8101
#define STMF_ERROR_GUID_IN_USE          0x8102
#define STMF_ERROR_META_FILE_NAME       0x8103
#define STMF_ERROR_DATA_FILE_NAME       0x8104
#define STMF_ERROR_SIZE_OUT_OF_RANGE    0x8105
#define STMF_ERROR_LU_BUSY              0x8106
#define STMF_ERROR_META_CREATION        0x8107
#define STMF_ERROR_FILE_SIZE_INVALID    0x8108
#define STMF_ERROR_WRITE_CACHE_SET      0x8109

// Logical-unit property ids.
#define STMF_LU_PROP_ALIAS               1
#define STMF_LU_PROP_BLOCK_SIZE          2
#define STMF_LU_PROP_COMPANY_ID          3
#define STMF_LU_PROP_FILENAME            4
#define STMF_LU_PROP_GUID                5
#define STMF_LU_PROP_META_FILENAME       6
#define STMF_LU_PROP_MGMT_URL            7
#define STMF_LU_PROP_SIZE                9
#define STMF_LU_PROP_WRITE_PROTECT       10
#define STMF_LU_PROP_WRITE_CACHE_DISABLE 11
#define STMF_LU_PROP_VID                 12
#define STMF_LU_PROP_PID                 13
#define STMF_LU_PROP_SERIAL_NUM          14
#define STMF_LU_PROP_ACCESS_STATE        15
#define STMF_LU_PROP_HOST_ID             16

// Resource type of a disk logical unit.
#define STMF_DISK 0

// Logical-unit status.
#define STMF_LOGICAL_UNIT_OFFLINE  0
#define STMF_LOGICAL_UNIT_OFFLINING 1
#define STMF_LOGICAL_UNIT_ONLINE   2
#define STMF_LOGICAL_UNIT_ONLINING 3
// Target port status.
#define STMF_TARGET_PORT_OFFLINE   5
#define STMF_TARGET_PORT_OFFLINING 6
#define STMF_TARGET_PORT_ONLINE    7
#define STMF_TARGET_PORT_ONLINING  8
// Service state.
#define STMF_SERVICE_STATE_ONLINE    9
#define STMF_SERVICE_STATE_OFFLINE   10
#define STMF_SERVICE_STATE_ONLINING  11
#define STMF_SERVICE_STATE_OFFLINING 12
#define STMF_CONFIG_STATE_NONE       14
#define STMF_CONFIG_STATE_INIT       15
#define STMF_CONFIG_STATE_INIT_DONE  16
// Target port protocol of an iSCSI target.
#define STMF_PROTOCOL_ISCSI 5

#define STMF_IDENT_LENGTH 255
#define STMF_GROUP_NAME_LENGTH 256   // with its terminating NUL
#define STMF_MAX_LUN 16383

typedef struct {
    uint8_t guid[16];
} stmfGuid;

typedef struct {
    uint32_t cnt;
    stmfGuid guid[];
} stmfGuidList;

// A port or initiator identifier: a length and up to 255 bytes, not terminated.
typedef struct {
    uint8_t identLength;
    uint8_t ident[STMF_IDENT_LENGTH];
} stmfDevid;

typedef struct {
    uint32_t cnt;
    stmfDevid devid[];
} stmfDevidList;

typedef char stmfGroupName[STMF_GROUP_NAME_LENGTH];

typedef struct {
    uint32_t cnt;
    stmfGroupName name[];
} stmfGroupList;

// The members of one group.
typedef struct {
    uint32_t cnt;
    stmfDevid name[];
} stmfGroupProperties;

// A view entry. The LUN is in luNbr[0] (high byte) and luNbr[1]; the other
// bytes are 0.
typedef struct {
    boolean_t veIndexValid;
    uint32_t veIndex;
    boolean_t allHosts;
    stmfGroupName hostGroup;
    boolean_t allTargets;
    stmfGroupName targetGroup;
    boolean_t luNbrValid;
    uint8_t luNbr[8];
} stmfViewEntry;

typedef struct {
    uint32_t cnt;
    stmfViewEntry ve[];
} stmfViewEntryList;

typedef struct {
    char alias[256];
    char providerName[256];
    int status;
} stmfLogicalUnitProperties;

typedef struct {
    char alias[256];
    char providerName[256];
    int status;
    int protocol;
} stmfTargetProperties;

typedef struct {
    stmfDevid initiator;
    char alias[256];
    time_t creationTime;
} stmfSession;

typedef struct {
    uint32_t cnt;
    stmfSession session[];
} stmfSessionList;

typedef struct {
    int operationalState;
    int configState;
} stmfState;

// A logical unit's properties being prepared or read: an opaque handle.
typedef void *luResource;

void stmfFreeMemory(void *memory);

// --- logical units -------------------------------------------------------
// The registered logical units, in registration order.
int stmfGetLogicalUnitList(stmfGuidList **list);
// Alias (the data file when none was set), provider "sbd" and status.
// A read settles a pending online or offline change (see below).
int stmfGetLogicalUnitProperties(stmfGuid *guid, stmfLogicalUnitProperties *props);
// A resource of a registered unit; NOT_FOUND otherwise.
int stmfGetLuResource(stmfGuid *guid, luResource *resource);
// An empty resource to create a unit from; INVALID_ARG for a type other than STMF_DISK.
int stmfCreateLuResource(uint16_t type, luResource *resource);
int stmfFreeLuResource(luResource resource);
// Sets a property on a resource being prepared: INVALID_PROP for an unknown
// id or one that cannot be set, INVALID_PROPSIZE for a value of 256 bytes or
// more or a size that is no number, INVALID_BLOCKSIZE, INVALID_ARG for a
// boolean that is neither "true" nor "false" or a GUID that is not 32
// hexadecimal digits.
int stmfSetLuProp(luResource resource, uint32_t prop, const char *value);
// Reads a property into value (*size bytes, set to the length needed when
// too small, with INVALID_ARG). NO_PROP for one that has no value;
// NO_PROP_STANDBY for every property but the GUID and the access state of
// a unit in standby.
int stmfGetLuProp(luResource resource, uint32_t prop, char *value, size_t *size);
// Registers a unit on the resource's data file (which must exist:
// DATA_FILE_NAME otherwise), writes its header into the data file and gives
// its GUID. FILE_IN_USE when a registered unit uses the file; GUID_IN_USE
// when the chosen GUID is registered.
int stmfCreateLu(luResource resource, stmfGuid *guid);
// Registers the unit whose header the file holds, with the GUID and
// properties of the header. META_FILE_NAME when the file holds no unit,
// DATA_FILE_NAME when it cannot be read. A unit already registered fails
// with STMF_STATUS_ERROR and errno EALREADY and still gives its GUID; a
// registered unit in standby is made active again instead (0).
int stmfImportLu(uint16_t type, char *file, stmfGuid *guid);
// Changes a property of a registered unit (and its header). The data file
// and the GUID cannot change (INVALID_PROP); the access state belongs to
// standby and ALUA (ACCESS_STATE_SET).
int stmfModifyLu(stmfGuid *guid, uint32_t prop, const char *value);
int stmfModifyLuByFname(uint16_t type, const char *file, uint32_t prop, const char *value);
// Deregisters a unit; its views stay, kept under its GUID, and its header
// stays in the backing store. NOT_FOUND when not registered.
int stmfDeleteLu(stmfGuid *guid);
// Puts a registered unit into standby: access state "2", data file and the
// other properties unreadable (NO_PROP_STANDBY).
int stmfLuStandby(stmfGuid *guid);
// Start an online or offline change: the unit reports onlining (3) or
// offlining (1) for the reads that a seeded transition asks for, then the
// seeded final status (the one asked for by default). EXISTS when it is in
// that state already.
int stmfOnlineLogicalUnit(stmfGuid *guid);
int stmfOfflineLogicalUnit(stmfGuid *guid);

// --- views -----------------------------------------------------------------
// The unit's view entries by index; an empty list when it has none. Views
// are kept per GUID, registered or not.
int stmfGetViewEntryList(stmfGuid *guid, stmfViewEntryList **list);
// Adds a view; an index or LUN not given is chosen (the lowest free) and
// written back into the entry. VE_CONFLICT when the unit has a view for the
// same host and target side, the index is taken, or the LUN is taken by a
// view that reaches the same hosts through the same targets; INVALID_ARG
// for a LUN above 16383.
int stmfAddViewEntry(stmfGuid *guid, stmfViewEntry *entry);
int stmfRemoveViewEntry(stmfGuid *guid, uint32_t index);

// --- groups ----------------------------------------------------------------
// Group names are NUL-terminated within their 256 bytes (INVALID_ARG
// otherwise); members are identifiers of 1 to 255 bytes (INVALID_ARG).
// Lists come in creation order, members in the order they were added.
int stmfCreateHostGroup(stmfGroupName *name);     // EXISTS
int stmfCreateTargetGroup(stmfGroupName *name);
int stmfDeleteHostGroup(stmfGroupName *name);     // NOT_FOUND
int stmfDeleteTargetGroup(stmfGroupName *name);
int stmfAddToHostGroup(stmfGroupName *name, stmfDevid *member);       // GROUP_NOT_FOUND, EXISTS
int stmfAddToTargetGroup(stmfGroupName *name, stmfDevid *member);
int stmfRemoveFromHostGroup(stmfGroupName *name, stmfDevid *member);  // GROUP_NOT_FOUND, MEMBER_NOT_FOUND
int stmfRemoveFromTargetGroup(stmfGroupName *name, stmfDevid *member);
int stmfGetHostGroupList(stmfGroupList **list);
int stmfGetTargetGroupList(stmfGroupList **list);
int stmfGetHostGroupMembers(stmfGroupName *name, stmfGroupProperties **members);   // GROUP_NOT_FOUND
int stmfGetTargetGroupMembers(stmfGroupName *name, stmfGroupProperties **members);

// --- target ports and sessions -------------------------------------------
int stmfGetTargetList(stmfDevidList **list);
// A read settles a pending online or offline change, as for units.
int stmfGetTargetProperties(stmfDevid *target, stmfTargetProperties *props);   // NOT_FOUND
int stmfGetSessionList(stmfDevid *target, stmfSessionList **list);              // NOT_FOUND
// Start a change to online (8, then 7) or offline (6, then 5). EXISTS when
// the port is in that state already, NOT_FOUND for an unknown port.
int stmfOnlineTarget(stmfDevid *target);
int stmfOfflineTarget(stmfDevid *target);
// The identifier of an iSCSI name: its length and characters.
// INVALID_ARG for no name or one longer than 255 characters.
int stmfDevidFromIscsiName(char *name, stmfDevid *devid);

// --- service and ALUA state ------------------------------------------------
int stmfGetState(stmfState *state);
int stmfGetAluaState(boolean_t *enabled, uint32_t *node);
// Switches ALUA on with the node id, or off (the node id is then kept).
int stmfSetAluaState(boolean_t enabled, uint32_t node);

#ifdef __cplusplus
}
#endif

#endif
