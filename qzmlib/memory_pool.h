// An arena in a SysV shared-memory segment or on the heap, handed out in
// pieces that are never given back. The daemon carves its status area and
// event queue out of one (key 6969).
#ifndef QZMLIB_MEMORY_POOL_H
#define QZMLIB_MEMORY_POOL_H

#include <sys/types.h>

class memory_pool {
  public:
    unsigned char *pool_start;
    unsigned char *next_free;
    unsigned pool_size;
    unsigned bytes_left;
    int pool_type;  // 0 none, 1 heap, 2 shared segment, 3 shared segment attached intimate
    key_t shm_key;
    int shmid;      // -1 when none

    memory_pool();
    // Removes the segment when this process created it (a forked child's copy
    // leaves its parent's segment alone), or frees the heap area.
    ~memory_pool();
    memory_pool(const memory_pool &) = delete;
    memory_pool &operator=(const memory_pool &) = delete;

    void define_pool(void *start, unsigned size);
    // Makes the area: Shared 0 on the heap, else a segment under Key (an old
    // one under the key is removed first), zero-filled. 0 done; 1 done but
    // the segment cannot be locked in memory; -1 heap allocation failed;
    // -2 segment cannot be created (9 tries, 1 s apart); -4 cannot be
    // attached. On a negative result the pool is empty.
    int allocate(unsigned Size, int Shared, key_t Key);
    // The next piece of bytes rounded up to 4, or null when too few are left.
    void *grab(unsigned bytes);
    // Removes the key's segment (looked up when no id is known): 0, or -1.
    // It is not detached; removal takes effect at the last detach.
    int shm_free();

  private:
    pid_t creator;  // the process that created the segment
};

#endif
