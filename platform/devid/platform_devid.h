// Device ids of discs, as the platform would give them, for a machine that
// has none of its own. Ids come from the node's platform state folder:
//   $QZM_PLATFORM_DIR (default /var/lib/qzm-platform)/devids
// one line per disc, "<device-id text> <path>", '#' starting a comment. A
// disc is matched by identity (the same device node or file), not by name, so
// every path of a disc carries its id. A device absent from that file falls
// back to its /dev/disk/by-id name, which then is its id.
// The id text holds the id and its minor name; it has no blanks.
#ifndef PLATFORM_DEVID_H
#define PLATFORM_DEVID_H

#ifdef __cplusplus
extern "C" {
#endif

// The platform state folder in use.
const char *platform_state_dir(void);

// The id text of the device open on fd, as a new string (caller frees).
// 0; -1 with errno ENOENT (no id) or ENOMEM.
int platform_devid_of_fd(int fd, char **id_text);

// The first path under search_dir ("/dev/rdsk", "/dev/dsk") whose disc has
// the id, as a new string. The by-id fallback answers for any search_dir
// with the device the by-id name points at. 0; -1 with errno EINVAL (the text
// is no id), ENOENT (no disc has it) or ENOMEM.
int platform_devid_to_path(const char *id_text, const char *search_dir, char **path);

#ifdef __cplusplus
}
#endif

#endif
