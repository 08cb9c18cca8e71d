#ifndef QZMLIB_SHM_REMOVE_H
#define QZMLIB_SHM_REMOVE_H

#include <sys/types.h>

// Removes the SysV segment of the key. 0 when there is none or it was
// removed; -1 when it exists and could not be looked up or removed.
int shm_remove(key_t key);

#endif
