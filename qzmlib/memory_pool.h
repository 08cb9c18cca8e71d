// An arena in a SysV shared-memory segment or on the heap, handed out in
// pieces that are never given back. The daemon carves its status area and
// event queue out of one (key 6969).
#ifndef QZMLIB_MEMORY_POOL_H
#define QZMLIB_MEMORY_POOL_H

#include <sys/types.h>

struct shmid_ds;

class memory_pool {
  public:
    unsigned char *pool_start;
    unsigned char *next_free;
    unsigned pool_size;
    unsigned bytes_left;
    int pool_type;  // 0 none, 1 heap, 2 shared segment, 3 shared segment attached intimate
    key_t shm_key;
    int shmid;      // -1 when none
    // After a result of -3: the segment that holds the key (owner, creator,
    // mode bits, size); the uids are -1 when it could not even be read.
    uid_t foreign_uid;
    uid_t foreign_creator_uid;
    unsigned foreign_mode;
    size_t foreign_size;
    // How long (seconds) a shared allocate waits for the processes still
    // attached to a leftover of ours to leave it before it replaces that
    // leftover; 0 replaces it at once. Set by the caller; default 0.
    unsigned leftover_attach_wait;
    // After a shared allocate: whether the segment is a leftover of ours,
    // taken over; and, when a leftover of ours was replaced instead while
    // still attached, by how many processes (0 otherwise).
    bool leftover_reattached;
    unsigned leftover_replaced_attached;

    // The mode of the segments this arena makes; a leftover segment under the
    // key is taken away only when it has this mode and our uid.
    static constexpr unsigned segment_mode = 0660;
    // Whether a segment (IPC_STAT) is one this process may take for its own:
    // our effective uid as owner and creator, segment_mode exactly.
    static bool segment_is_ours(const struct shmid_ds &ds);
    // Tests only: called between the removal of our leftover under a key and
    // the creation of the new segment (the gap a racing local user aims at).
    static void (*leftover_removed_hook)(key_t);

    memory_pool();
    // Removes the segment when this process created or took it over (a
    // forked child's copy leaves its parent's segment alone), or frees the
    // heap area.
    ~memory_pool();
    memory_pool(const memory_pool &) = delete;
    memory_pool &operator=(const memory_pool &) = delete;

    void define_pool(void *start, unsigned size);
    // Makes the area: Shared 0 on the heap, else a segment under Key, never
    // one a local user prepared: a leftover of ours under the key (our uid
    // as owner and creator, our group, segment_mode, large enough) is taken
    // over as it is, once no other process has it attached (waiting up to
    // leftover_attach_wait seconds, the key held meanwhile); any other
    // leftover of ours is removed and a new segment created exclusively.
    // Either way every byte is zero.
    // 0 done; 1 done but the segment cannot be locked in memory; -1 heap
    // allocation failed; -2 segment cannot be created (9 tries, 1 s apart);
    // -3 the key is held by a segment that is not ours (foreign_* say whose;
    // nothing was attached or removed; one that takes the key in the gap
    // after our leftover's removal is removed in turn, a few times at most);
    // -4 cannot be attached, or what was attached is not ours. On a negative
    // result the pool is empty.
    int allocate(unsigned Size, int Shared, key_t Key);
    // The next piece of bytes rounded up to 4, or null when too few are left.
    void *grab(unsigned bytes);
    // Removes the pool's segment, or when no id is known the key's segment
    // if it is ours (a foreign one is left alone): 0, or -1.
    // It is not detached; removal takes effect at the last detach.
    int shm_free();

  private:
    pid_t creator;  // the process that created or took over the segment
};

#endif
