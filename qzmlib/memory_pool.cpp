#include "qzmlib/memory_pool.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

memory_pool::memory_pool()
    : pool_type(0), shm_key(0), shmid(-1), foreign_uid(static_cast<uid_t>(-1)),
      foreign_creator_uid(static_cast<uid_t>(-1)), foreign_mode(0), foreign_size(0), leftover_attach_wait(0),
      leftover_reattached(false), leftover_replaced_attached(0), creator(0)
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

// A leftover of ours that this process may take over as it is: besides
// being ours, of our group as well (a segment's group may write it), not
// already marked for removal, and large enough.
static bool leftover_fits(const struct shmid_ds &ds, unsigned size)
{
    gid_t group = getegid();
    return memory_pool::segment_is_ours(ds) && ds.shm_perm.gid == group && ds.shm_perm.cgid == group &&
           (ds.shm_perm.mode & SHM_DEST) == 0 && ds.shm_segsz >= size;
}

// Attaches the leftover `id` when, once attached, this process is the only
// one that has it attached and it still fits: its address, or null (then it
// is detached again).
static void *attach_idle_leftover(int id, unsigned size)
{
    void *area = shmat(id, nullptr, 0);
    if (area == reinterpret_cast<void *>(-1))
        return nullptr;
    struct shmid_ds ds {};
    if (shmctl(id, IPC_STAT, &ds) == 0 && leftover_fits(ds, size) && ds.shm_nattch == 1)
        return area;
    shmdt(area);
    return nullptr;
}

static double monotonic_seconds()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {
struct key_claim {
    void *area = nullptr;            // a leftover of ours, already attached
    size_t leftover_size = 0;        // its size
    unsigned replaced_attached = 0;  // processes still on a leftover that was replaced
};
}  // namespace

// Takes the key: the id of a new segment; or a leftover of ours, attached
// (claim.area); or -1 with errno (EEXIST with `foreign` filled when the key
// is held by a segment that is not ours).
//
// A leftover of ours is kept rather than replaced: removing it would free
// the key until our creation takes it again, and a local user looping on
// the key wins that gap, which turns a hot restart into a daemon that
// refuses to start while its services run. It is taken over only once no
// other process has it attached (the children of the daemon that made it
// may still be on their way out: they write into it by that daemon's
// layout); for that, up to `wait` seconds, the key stays held meanwhile. A
// leftover too small for `size`, or still attached after the wait, is
// replaced.
static int take_key(key_t key, unsigned size, unsigned wait, key_claim &claim, struct shmid_ds &foreign)
{
    const double deadline = monotonic_seconds() + wait;
    // Once our own leftover is removed, the key is free until our creation
    // takes it: a segment found there afterwards was made in that gap, by a
    // local user racing a (re)start. It was never ours to attach; it is
    // removed (when we may) and the creation tried again.
    bool removed_ours = false;
    for (int round = 0; round < 64;) {
        int id = shmget(key, size, IPC_CREAT | IPC_EXCL | memory_pool::segment_mode);
        if (id >= 0 || errno != EEXIST)
            return id;
        int old = shmget(key, 0, 0);
        struct shmid_ds ds {};
        if (old < 0 || shmctl(old, IPC_STAT, &ds) != 0) {
            if (old < 0 && errno == ENOENT) {
                ++round;
                continue;  // gone meanwhile: try again
            }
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
                ++round;
                continue;
            }
            errno = EEXIST;
            return -1;
        }
        if (!removed_ours && leftover_fits(ds, size)) {
            if (ds.shm_nattch == 0) {
                void *area = attach_idle_leftover(old, size);
                if (area != nullptr) {
                    claim.area = area;
                    claim.leftover_size = ds.shm_segsz;
                    return old;
                }
            }
            if (monotonic_seconds() < deadline) {
                usleep(50 * 1000);
                continue;
            }
            claim.replaced_attached = static_cast<unsigned>(ds.shm_nattch);
        }
        if (shmctl(old, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM)
            return -1;
        removed_ours = true;
        ++round;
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
    leftover_reattached = false;
    leftover_replaced_attached = 0;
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
        // made (or a leftover of ours it took over), never one a local user
        // prepared under the key beforehand.
        struct shmid_ds foreign {};
        key_claim claim;
        for (int attempt = 0; attempt < 9; ++attempt) {
            if (attempt > 0)
                sleep(1);
            claim = key_claim();
            shmid = take_key(Key, Size, leftover_attach_wait, claim, foreign);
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
        leftover_replaced_attached = claim.replaced_attached;
        size_t clear = Size;
        if (claim.area != nullptr) {
            // Taken over: it holds what the daemon before this one left
            // there, none of which outlives that daemon. It starts as a new
            // segment does, every byte zero.
            area = claim.area;
            leftover_reattached = true;
            clear = claim.leftover_size;
        } else {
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
        }
        pool_type = 2;
        if (shmctl(shmid, SHM_LOCK, nullptr) != 0)
            result = 1;
        memset(area, 0, clear);
        define_pool(area, Size);
        return result;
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
