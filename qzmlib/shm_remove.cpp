/*
 * Looks up a key's segment and marks it for removal; Linux frees it after the last detach.
 */
#include "qzmlib/shm_remove.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>

int shm_remove(key_t key)
{
    int id = shmget(key, 4, 0);
    if (id < 0)
        return errno == ENOENT ? 0 : -1;
    return shmctl(id, IPC_RMID, nullptr) == 0 ? 0 : -1;
}
