#include "qzmlib/memory_pool.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

memory_pool::memory_pool() : pool_type(0), shm_key(0), shmid(-1), creator(0) { define_pool(nullptr, 0); }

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

int memory_pool::shm_free()
{
    if (shmid < 0) {
        if (shm_key == IPC_PRIVATE)
            return 0;
        shmid = shmget(shm_key, 4, 0);
        if (shmid < 0) {
            shmid = -1;
            return 0;
        }
    }
    if (shmctl(shmid, IPC_RMID, nullptr) != 0)
        return -1;
    define_pool(nullptr, 0);
    pool_type = 0;
    shmid = -1;
    return 0;
}

int memory_pool::allocate(unsigned Size, int Shared, key_t Key)
{
    pool_type = 0;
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
        shm_key = Key;
        shm_free();
        if (Size == 0) {
            define_pool(nullptr, 0);
            return 0;
        }
        for (int attempt = 0; attempt < 9; ++attempt) {
            if (attempt > 0)
                sleep(1);
            shmid = shmget(Key, Size, IPC_CREAT | 0660);
            if (shmid >= 0)
                break;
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
