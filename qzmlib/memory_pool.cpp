#include "qzmlib/memory_pool.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

memory_pool::memory_pool()
    : pool_type(0), shm_key(0), shmid(-1), foreign_uid(static_cast<uid_t>(-1)),
      foreign_creator_uid(static_cast<uid_t>(-1)), foreign_mode(0), foreign_size(0), creator(0)
{
    define_pool(nullptr, 0);
}

memory_pool::~memory_pool()
{
    if (shmid >= 0) {
        if (creator == getpid())
            shm_free();
    } else if (pool_type == 1) {
        ::free(pool_start);
    }
    define_pool(nullptr, 0);
}

void memory_pool::define_pool(void *start, unsigned size)
{
    pool_start = next_free = static_cast<unsigned char *>(start);
    pool_size = bytes_left = size;
}

void (*memory_pool::leftover_removed_hook)(key_t) = nullptr;

// Whether the segment described by `ds` is one this process may take for
// its own: made and owned by our effective uid, with exactly our mode. A
// segment another user made (even one handed over to us with IPC_SET) stays
// writable through its creator, so it is never ours.
bool memory_pool::segment_is_ours(const struct shmid_ds &ds)
{
    uid_t me = geteuid();
    return ds.shm_perm.uid == me && ds.shm_perm.cuid == me &&
           (ds.shm_perm.mode & 0777) == segment_mode;
}

int memory_pool::shm_free()
{
    if (shmid < 0) {
        if (shm_key == IPC_PRIVATE)
            return 0;
        // Only a segment of ours goes: looked up by key, the segment may be
        // someone else's, and removing it would free the key for a race.
        int id = shmget(shm_key, 0, 0);
        struct shmid_ds ds {};
        if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0 || !memory_pool::segment_is_ours(ds))
            return 0;
        shmid = id;
    }
    if (shmctl(shmid, IPC_RMID, nullptr) != 0)
        return -1;
    define_pool(nullptr, 0);
    pool_type = 0;
    shmid = -1;
    return 0;
}

// One creation attempt under the key: the new segment's id; or -1 with errno
// (EEXIST with `foreign` filled when the key is held by a segment that is not
// ours). A leftover segment of ours under the key is removed first.
static int create_exclusive(key_t key, unsigned size, struct shmid_ds &foreign)
{
    // Once our own leftover is removed, the key is free until our creation
    // takes it: a segment found there afterwards was made in that gap, by a
    // local user racing a (re)start. Refusing it would leave a hot restart's
    // running services without a monitor; it was never ours to attach, so it
    // is removed (when we may) and the creation tried again.
    bool removed_ours = false;
    for (int round = 0; round < 64; ++round) {
        int id = shmget(key, size, IPC_CREAT | IPC_EXCL | memory_pool::segment_mode);
        if (id >= 0 || errno != EEXIST)
            return id;
        int old = shmget(key, 0, 0);
        struct shmid_ds ds {};
        if (old < 0 || shmctl(old, IPC_STAT, &ds) != 0) {
            if (old < 0 && errno == ENOENT)
                continue;  // gone meanwhile: try again
            if (old >= 0 || errno == EACCES) {
                // Not even readable by us: certainly not ours.
                memset(&foreign, 0, sizeof foreign);
                foreign.shm_perm.uid = static_cast<uid_t>(-1);
                foreign.shm_perm.cuid = static_cast<uid_t>(-1);
                errno = EEXIST;
            }
            return -1;
        }
        if (!memory_pool::segment_is_ours(ds)) {
            foreign = ds;  // named if it keeps winning
            if (removed_ours && shmctl(old, IPC_RMID, nullptr) == 0) {
                if (memory_pool::leftover_removed_hook != nullptr)
                    memory_pool::leftover_removed_hook(key);
                continue;
            }
            errno = EEXIST;
            return -1;
        }
        if (shmctl(old, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM)
            return -1;
        removed_ours = true;
        if (memory_pool::leftover_removed_hook != nullptr)
            memory_pool::leftover_removed_hook(key);
    }
    errno = EEXIST;
    return -1;
}

int memory_pool::allocate(unsigned Size, int Shared, key_t Key)
{
    pool_type = 0;
    foreign_uid = foreign_creator_uid = static_cast<uid_t>(-1);
    foreign_mode = 0;
    foreign_size = 0;
    void *area = nullptr;
    int result = 0;
    if (!Shared) {
        area = malloc(Size > 0 ? Size : 1);
        if (area == nullptr) {
            define_pool(nullptr, 0);
            return -1;
        }
        pool_type = 1;
    } else {
        if (shmid >= 0)
            shm_free();
        shm_key = Key;
        if (Size == 0) {
            define_pool(nullptr, 0);
            return 0;
        }
        // Exclusive creation: the daemon's children and the parent trade
        // commands through this memory, so it must be a segment this process
        // made, never one a local user prepared under the key beforehand.
        struct shmid_ds foreign {};
        for (int attempt = 0; attempt < 9; ++attempt) {
            if (attempt > 0)
                sleep(1);
            shmid = create_exclusive(Key, Size, foreign);
            if (shmid >= 0)
                break;
            if (errno == EEXIST) {
                foreign_uid = foreign.shm_perm.uid;
                foreign_creator_uid = foreign.shm_perm.cuid;
                foreign_mode = foreign.shm_perm.mode & 0777;
                foreign_size = foreign.shm_segsz;
                shmid = -1;
                define_pool(nullptr, 0);
                errno = EEXIST;
                return -3;
            }
        }
        if (shmid < 0) {
            shmid = -1;
            define_pool(nullptr, 0);
            return -2;
        }
        creator = getpid();
        // Intimate shared memory does not exist here; a plain attach is all.
        area = shmat(shmid, nullptr, 0);
        if (area == reinterpret_cast<void *>(-1)) {
            // The id stays known, so the destructor still removes the segment.
            define_pool(nullptr, 0);
            return -4;
        }
        // What is attached is what was made: ours, our mode, our size.
        struct shmid_ds ds {};
        if (shmctl(shmid, IPC_STAT, &ds) != 0 || !memory_pool::segment_is_ours(ds) || ds.shm_segsz < Size) {
            int err = errno;
            shmdt(area);
            define_pool(nullptr, 0);
            errno = err != 0 ? err : EPERM;
            return -4;
        }
        pool_type = 2;
        if (shmctl(shmid, SHM_LOCK, nullptr) != 0)
            result = 1;
    }
    memset(area, 0, Size);
    define_pool(area, Size);
    return result;
}

void *memory_pool::grab(unsigned bytes)
{
    unsigned size = (bytes + 3) & ~3u;
    if (size < bytes || size > bytes_left)
        return nullptr;
    void *p = next_free;
    next_free += size;
    bytes_left -= size;
    return p;
}
