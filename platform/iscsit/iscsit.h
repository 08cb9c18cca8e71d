// The iSCSI target configuration calls for a machine without the iSCSI
// target framework. The configuration is one object, loaded, changed in
// memory and committed whole; it lives in the node's platform database with
// a generation number, so a commit made from a configuration loaded before
// another process's commit is refused (STMF_ERROR_PROV_DATA_STALE) rather
// than undoing that commit. A successful commit makes an STMF target port
// (online, iSCSI protocol) for each new target and removes the ports (and
// sessions) of targets that went.
//
// Results are 0, an errno value, or an STMF code (stmf.h). Property lists
// are nvlists (nvpair.h); a refused property list leaves the object as it
// was and, when the caller asks for one, gives an error list of property
// name to message.
#ifndef PLATFORM_ISCSIT_H
#define PLATFORM_ISCSIT_H

#include "nvpair.h"

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_TARGETS 4095
#define ISCSI_LISTEN_PORT 3260
#define ISNS_DEFAULT_SERVER_PORT 3205
#define RADIUS_DEFAULT_SERVER_PORT 1812
#define MAX_ISCSI_NODENAMELEN 223
#define IT_NAME_FIELD 256

typedef struct it_portal_s {
    struct sockaddr_storage portal_addr;
    struct it_portal_s *portal_next;
} it_portal_t;

typedef struct it_tpg_s {
    char tpg_name[IT_NAME_FIELD];
    it_portal_t *tpg_portal_list;
    uint32_t tpg_portal_count;
    struct it_tpg_s *tpg_next;
} it_tpg_t;

// A target's binding to a portal group, with its tag.
typedef struct it_tpgt_s {
    char tpgt_tpg_name[IT_NAME_FIELD];
    uint16_t tpgt_tag;
    struct it_tpgt_s *tpgt_next;
} it_tpgt_t;

typedef struct it_tgt_s {
    char tgt_name[IT_NAME_FIELD];
    nvlist_t *tgt_properties;
    it_tpgt_t *tgt_tpgt_list;
    uint32_t tgt_tpgt_count;
    struct it_tgt_s *tgt_next;
} it_tgt_t;

typedef struct it_ini_s {
    char ini_name[IT_NAME_FIELD];
    nvlist_t *ini_properties;
    struct it_ini_s *ini_next;
} it_ini_t;

typedef struct it_config_s {
    uint64_t config_version;            // the generation it was loaded at
    it_tgt_t *config_tgt_list;
    uint32_t config_tgt_count;
    it_tpg_t *config_tpg_list;
    uint32_t config_tpg_count;
    it_ini_t *config_ini_list;
    uint32_t config_ini_count;
    nvlist_t *config_global_properties;  // never null
} it_config_t;

// Loads the node's configuration into a new object (it_config_free).
// STMF_ERROR_BUSY when the store stays locked; ENOMEM.
int it_config_load(it_config_t **cfg);
// Stores the configuration: STMF_ERROR_PROV_DATA_STALE when the stored one
// changed since this object was loaded, STMF_ERROR_BUSY. On success the
// object is current again (it can be changed and committed once more).
int it_config_commit(it_config_t *cfg);
void it_config_free(it_config_t *cfg);

// Global properties: "alias", "auth" ("chap", "radius" or "none"),
// "radiusserver" (address[:port]), "radiussecret", "isns" (boolean),
// "isnsserver" (string array of address[:port]). The text "none" removes
// the alias, the authentication method, the RADIUS server and (as the only
// element) the iSNS server list. EINVAL for a refused list.
int it_config_setprop(it_config_t *cfg, nvlist_t *proplist, nvlist_t **errlist);

// A new target of that name (kept as given; names compare without regard
// to case): EEXIST when the name is in use, E2BIG at MAX_TARGETS targets,
// EFAULT for a name that is no iSCSI name ("iqn." or "eui." form, at most
// 223 characters of letters, digits, '.', '-', ':').
int it_tgt_create(it_config_t *cfg, it_tgt_t **tgt, char *tgt_name);
// Target properties: "alias", "auth", "targetchapuser", "targetchapsecret"
// (12 to 255 characters, kept in base64), and "oldtargetname", which only
// says that the target is being renamed and is not kept. EINVAL.
int it_tgt_setprop(it_config_t *cfg, it_tgt_t *tgt, nvlist_t *proplist, nvlist_t **errlist);
// Removes the target; EBUSY while its port has sessions, unless forced.
int it_tgt_delete(it_config_t *cfg, it_tgt_t *tgt, boolean_t force);

// Binds the target to a portal group with a tag (0: the lowest tag from 2
// that the target does not use). ENOENT for an unknown group, EEXIST when
// the target is bound to it already or the tag is taken, E2BIG when no tag
// is free, EINVAL for a tag of 1.
int it_tpgt_create(it_config_t *cfg, it_tgt_t *tgt, it_tpgt_t **tpgt, char *tpg_name, uint16_t tag);
void it_tpgt_delete(it_config_t *cfg, it_tgt_t *tgt, it_tpgt_t *tpgt);

// A new portal group with its first portal: EEXIST when a group of that
// name (exact) exists or a group holds the portal already, EINVAL for a
// name of 256 characters or more or a portal text that does not parse.
int it_tpg_create(it_config_t *cfg, it_tpg_t **tpg, char *tpg_name, char *portal_ip_port);
// EBUSY while a target is bound to the group, unless forced (the bindings
// go with it).
int it_tpg_delete(it_config_t *cfg, it_tpg_t *tpg, boolean_t force);
// Adds a portal to a group: EEXIST when any group holds it, EINVAL.
int it_portal_create(it_config_t *cfg, it_tpg_t *tpg, it_portal_t **portal, char *portal_ip_port);

// A new initiator record: EEXIST (names compare without regard to case),
// EFAULT for a name that is no iSCSI name.
int it_ini_create(it_config_t *cfg, it_ini_t **ini, char *ini_node_name);
// "chapuser", "chapsecret" (12 to 255 characters, kept in base64). EINVAL.
int it_ini_setprop(it_ini_t *ini, nvlist_t *proplist, nvlist_t **errlist);
void it_ini_delete(it_config_t *cfg, it_ini_t *ini);

// A portal text: "address" or "address:port", an IPv6 address in brackets
// ("[fd00::1]:3260"); the port defaults to default_port. 0 or EINVAL.
int it_portal_from_text(const char *text, uint16_t default_port, struct sockaddr_storage *sa);
// The text of a portal address, "address:port" ("[address]:port" for IPv6),
// newly allocated in *text (free). 0, EINVAL or ENOMEM.
int sockaddr_to_str(struct sockaddr_storage *sa, char **text);

#ifdef __cplusplus
}
#endif

#endif
