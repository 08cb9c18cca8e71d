// The device tree snapshot and device-control requests, for a machine that
// has neither. The tree is read from the node's platform state folder
// ($QZM_PLATFORM_DIR, default /var/lib/qzm-platform), file "devinfo", one
// device node a line, '#' starting a comment:
//     <devfs path> <driver> <instance> [<minor name>=<node type> ...]
// for example "/scsi_vhci scsi_vhci 0 devctl=ddi_ctl:devctl". Without the
// file the tree holds its root alone.
//
// A device-control node is the file /devices<devfs path>:<minor name> in the
// node's own /devices folder. A device reset sent to it names a child by
// node name and unit address; the child exists when /devices<devfs path>
// holds an entry "<node>@<unit>" (alone or followed by ":<minor>") or the
// tree lists "<devfs path>/<node>@<unit>". Each reset is appended to
// "device-resets" in the platform folder ("<devfs path>/<node>@<unit>").
#ifndef PLATFORM_DEVINFO_H
#define PLATFORM_DEVINFO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct di_node *di_node_t;
typedef struct di_minor *di_minor_t;

#define DI_NODE_NIL ((di_node_t)0)
#define DI_MINOR_NIL ((di_minor_t)0)

// Snapshot contents asked of di_init.
#define DINFOSUBTREE 0x01
#define DINFOMINOR 0x02

// Callback answers of the walk.
#define DI_WALK_CONTINUE 0
#define DI_WALK_TERMINATE 1

#define DDI_NT_NEXUS "ddi_ctl:devctl"

// A snapshot of the subtree at phys_path ("/" for the whole tree), owned by
// the caller until di_fini. DI_NODE_NIL with errno: ENXIO (no such node),
// EINVAL (a malformed tree file), ENOMEM.
di_node_t di_init(const char *phys_path, unsigned int flags);
void di_fini(di_node_t root);

// Calls walker for every minor node of the snapshot whose node type is
// minor_type (any, when NULL), in tree order, until it answers
// DI_WALK_TERMINATE. 0; -1 with errno EINVAL for a nil root.
int di_walk_minor(di_node_t root, const char *minor_type, unsigned int flag, void *arg,
                  int (*walker)(di_node_t node, di_minor_t minor, void *arg));

// The node's devfs path, a new string freed with di_devfs_path_free.
char *di_devfs_path(di_node_t node);
void di_devfs_path_free(char *path);
// Strings owned by the snapshot.
char *di_driver_name(di_node_t node);
int di_instance(di_node_t node);
char *di_minor_name(di_minor_t minor);
char *di_minor_nodetype(di_minor_t minor);

// Device-control requests.
#define DEVCTL_DEVICE_RESET 0xDC07

struct devctl_iocdata {
    unsigned int cmd;
    unsigned int flags;
    void *cpyout_buf;  // the request's 4-byte output
    void *nvl_user;    // name-value list; none is read
    size_t nvl_usersz;
    char *c_nodename;
    char *c_unitaddr;
};

// Sends a device-control request to the control node open on fd. 0; -1 with
// errno: ENOTTY (fd is no control node, or another request), EINVAL (no node
// name or unit address), ENXIO (no such child).
int devctl_ioctl(int fd, unsigned long request, struct devctl_iocdata *data);

#ifdef __cplusplus
}
#endif

#endif
