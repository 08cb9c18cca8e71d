// Lists, the symbol list, the AA tree, the index bitmap, the memory pool and
// the message queue.
#include "qzmlib/aatree.h"
#include "qzmlib/bitmap.h"
#include "qzmlib/memory_pool.h"
#include "qzmlib/message_queue.h"
#include "qzmlib/symtab.h"
#include "qzmlib/vlist.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(qzmlibVlist, CursorIteration)
{
    const char *a = "a", *b = "b", *c = "c";
    dlist<const char *> l;
    EXPECT_EQ(l.dlist_reset(), nullptr);
    EXPECT_EQ(l.dlist_remove_head(), nullptr);
    EXPECT_EQ(l.dlist_size(), 0u);
    l.dlist_append(a);
    l.dlist_append(b);
    l.dlist_append(c);
    EXPECT_EQ(l.dlist_size(), 3u);
    EXPECT_EQ(l.dlist_head(), a);
    EXPECT_EQ(l.dlist_reset(), a);
    EXPECT_EQ(l.dlist_next(), a);
    EXPECT_EQ(l.dlist_next(), b);
    EXPECT_EQ(l.dlist_next(), c);
    EXPECT_EQ(l.dlist_next(), nullptr);

    // Removing the item under the cursor moves the cursor on.
    l.dlist_reset();
    l.dlist_next();  // cursor now on b
    EXPECT_EQ(l.dlist_remove(b), b);
    EXPECT_EQ(l.dlist_next(), c);
    EXPECT_EQ(l.dlist_remove("x"), nullptr);

    // Removing the tail lets a later append land after the new tail.
    EXPECT_EQ(l.dlist_remove(c), c);
    l.dlist_append(b);
    std::vector<std::string> seen;
    for (l.dlist_reset(); const char *s = l.dlist_next();)
        seen.emplace_back(s);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

    // Removing the head under the cursor moves the cursor to the new head.
    l.dlist_reset();
    EXPECT_EQ(l.dlist_remove_head(), a);
    EXPECT_EQ(l.dlist_next(), b);
    EXPECT_EQ(l.dlist_remove_head(), b);
    EXPECT_EQ(l.dlist_size(), 0u);
    l.dlist_append(c);
    EXPECT_EQ(l.dlist_head(), c);
}

TEST(qzmlibSymtab, LookupAddsOnceAndIgnoresTheCursor)
{
    unsigned long before = symtab.dlist_size();
    st_symtab *e = lookup("node1");
    EXPECT_EQ(e->type, s_unknown);
    EXPECT_EQ(e->value, nullptr);
    EXPECT_STREQ(e->name, "node1");
    e->type = s_machine;
    EXPECT_EQ(lookup("node1"), e);
    EXPECT_EQ(symtab.dlist_size(), before + 1);
    EXPECT_EQ(lookup_ncase("NODE1"), e);
    EXPECT_NE(lookup("NODE1"), e);  // exact match only
    EXPECT_EQ(symtab.dlist_size(), before + 2);

    symtab.dlist_reset();
    symtab.dlist_next();
    vlist::node *cursor = symtab.current;
    lookup("node2");
    lookup("node1");
    EXPECT_EQ(symtab.current, cursor);
}

int compare_ints(int *a, int *b) { return (*a > *b) - (*a < *b); }

// Checks the AA invariants below t and returns the number of nodes.
size_t check_aa(const Vaatree::aa_node *t)
{
    const auto *s = &Vaatree::sentinal;
    if (t == s)
        return 0;
    EXPECT_GE(t->level, 1);
    EXPECT_EQ(t->left->level + 1, t->level) << "left child one level down";
    EXPECT_TRUE(t->right->level == t->level || t->right->level + 1 == t->level);
    EXPECT_LT(t->right->right->level, t->level) << "no two right links in a row";
    if (t->level > 1) {
        EXPECT_NE(t->left, s);
        EXPECT_NE(t->right, s);
    }
    return 1 + check_aa(t->left) + check_aa(t->right);
}

int height(const Vaatree::aa_node *t)
{
    if (t == &Vaatree::sentinal)
        return 0;
    return 1 + std::max(height(t->left), height(t->right));
}

std::vector<int> *walked;
void collect(void *item) { walked->push_back(*static_cast<int *>(item)); }

TEST(qzmlibAatree, RandomInsertRemoveAgainstStdSet)
{
    std::mt19937 rng(1998);
    std::vector<int> pool(4000);
    for (size_t i = 0; i < pool.size(); ++i)
        pool[i] = static_cast<int>(i);
    std::shuffle(pool.begin(), pool.end(), rng);

    Aatree<int *> tree(compare_ints);
    std::set<int> model;
    for (int &v : pool) {
        tree.insert(&v);
        model.insert(v);
    }
    ASSERT_EQ(check_aa(tree.root), model.size());
    EXPECT_LE(height(tree.root), 2 * tree.root->level);

    // Remove a random half, checking the balance as it goes.
    std::vector<int> order = pool;
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i = 0; i < order.size() / 2; ++i) {
        int key = order[i];
        int *removed = tree.remove(&key);
        ASSERT_NE(removed, nullptr);
        ASSERT_EQ(*removed, key);
        model.erase(key);
        if (i % 97 == 0) {
            ASSERT_EQ(check_aa(tree.root), model.size());
        }
    }
    ASSERT_EQ(check_aa(tree.root), model.size());
    int absent = -5;
    EXPECT_EQ(tree.remove(&absent), nullptr);

    for (int probe = -10; probe < 4010; probe += 7) {
        int *found = tree.lookup(&probe);
        EXPECT_EQ(found != nullptr, model.count(probe) == 1) << probe;
    }
    std::vector<int> got;
    walked = &got;
    tree.callback = collect;
    tree.walk(tree.root);
    EXPECT_EQ(got, std::vector<int>(model.begin(), model.end()));
}

TEST(qzmlibAatree, OrderedInsertStaysBalanced)
{
    std::vector<int> values(1000);
    Aatree<int *> tree(compare_ints);
    for (int i = 0; i < 1000; ++i) {
        values[static_cast<size_t>(i)] = i + 1;
        tree.insert(&values[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(check_aa(tree.root), 1000u);
    EXPECT_LE(height(tree.root), 2 * tree.root->level);
}

TEST(qzmlibAatree, DuplicatesAndLookupOrInsert)
{
    int a1 = 7, a2 = 7, b = 3, c = 9;
    Aatree<int *> tree(compare_ints);
    tree.insert(&a1);
    tree.insert(&a2);  // equal items are all kept
    tree.insert(&b);
    EXPECT_EQ(check_aa(tree.root), 3u);
    int key = 7;
    int *found = tree.lookup(&key);
    EXPECT_TRUE(found == &a1 || found == &a2);

    // One descent: an equal item comes back and the tree is untouched.
    Vaatree::aa_node *root = tree.root;
    EXPECT_EQ(tree.lookup_or_insert_using_longjmp(&key), found == &a1 ? &a1 : tree.lookup(&key));
    EXPECT_EQ(tree.root, root);
    EXPECT_EQ(check_aa(tree.root), 3u);
    EXPECT_EQ(tree.lookup_or_insert_using_longjmp(&c), &c);
    EXPECT_EQ(check_aa(tree.root), 4u);
    EXPECT_FALSE(tree.no_duplicate_entries);
    int c2 = 9;
    EXPECT_EQ(tree.lookup_or_insert(&c2), &c);
    int d = 1;
    EXPECT_EQ(tree.lookup_or_insert(&d), &d);
    EXPECT_EQ(check_aa(tree.root), 5u);
}

TEST(qzmlibAatree, RemovingTheRootOfThree)
{
    int v[3] = {1, 2, 3};
    Aatree<int *> tree(compare_ints);
    for (int &x : v)
        tree.insert(&x);
    int root_value = *static_cast<int *>(tree.root->data);
    EXPECT_EQ(*tree.remove(&root_value), root_value);
    std::vector<int> got;
    walked = &got;
    tree.callback = collect;
    tree.walk(tree.root);
    std::vector<int> expected;
    for (int x : v)
        if (x != root_value)
            expected.push_back(x);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(check_aa(tree.root), 2u);

    got.clear();
    tree.destroy_aatree(tree.root);  // callback on each item, nodes freed
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(tree.root, &Vaatree::sentinal);
}

TEST(qzmlibBitmap, HandsOutIndexesAndTakesThemBack)
{
    bitmap b(58);
    EXPECT_EQ(b.bits_per_int, 32u);
    EXPECT_EQ(b.ints_in_array, 2u);
    for (int i = 0; i < 58; ++i)
        ASSERT_EQ(b.allocate(), i);
    EXPECT_EQ(b.allocate(), -1);
    b.free(5);
    EXPECT_EQ(b.allocate(), 5);
    b.free(58);
    b.free(-1);
    b.free(1000);
    EXPECT_EQ(b.allocate(), -1);
    // The search goes on from the word of the last hit, cyclically.
    b.free(40);
    b.free(3);
    EXPECT_EQ(b.allocate(), 3);   // the cursor stood on word 0 (index 5)
    EXPECT_EQ(b.allocate(), 40);  // now it stands on word 1
    b.free(2);
    b.free(41);
    EXPECT_EQ(b.allocate(), 41);
    EXPECT_EQ(b.allocate(), 2);   // found after wrapping round

    bitmap exact(64);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(exact.allocate(), i);
    EXPECT_EQ(exact.allocate(), -1);
    bitmap none(0);
    EXPECT_EQ(none.allocate(), -1);
}

TEST(qzmlibMemoryPool, HeapPoolGrabsInWordsOfFour)
{
    memory_pool p;
    EXPECT_EQ(p.shmid, -1);
    EXPECT_EQ(p.grab(1), nullptr);
    ASSERT_EQ(p.allocate(16, 0, 0), 0);
    EXPECT_EQ(p.pool_type, 1);
    auto *first = static_cast<unsigned char *>(p.grab(1));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first[0], 0);  // zero-filled
    EXPECT_EQ(p.bytes_left, 12u);
    EXPECT_EQ(p.grab(13), nullptr);  // too big: pool unchanged
    EXPECT_EQ(p.bytes_left, 12u);
    EXPECT_EQ(p.grab(12), first + 4);
    EXPECT_EQ(p.bytes_left, 0u);
}

TEST(qzmlibMemoryPool, SharedSegmentUnderAKey)
{
    key_t key = static_cast<key_t>(0x51a70000 + (getpid() & 0xffff));
    {
        memory_pool p;
        int r = p.allocate(4096, 1, key);
        ASSERT_TRUE(r == 0 || r == 1) << r;  // 1: not allowed to lock it here
        EXPECT_EQ(p.pool_type, 2);
        EXPECT_GE(p.shmid, 0);
        auto *word = static_cast<int *>(p.grab(4));
        *word = 6969;

        // A forked child sees the same memory, and its copy of the pool
        // leaves the segment in place when it ends.
        pid_t child = fork();
        if (child == 0) {
            int id = shmget(key, 4, 0);
            auto *seen = static_cast<int *>(shmat(id, nullptr, SHM_RDONLY));
            _exit(seen != reinterpret_cast<int *>(-1) && *seen == 6969 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_GE(shmget(key, 4, 0), 0);

        // A second allocate under the key replaces the old segment.
        int old_id = p.shmid;
        memory_pool q;
        ASSERT_GE(q.allocate(8192, 1, key), 0);
        EXPECT_NE(q.shmid, old_id);
    }
    EXPECT_LT(shmget(key, 4, 0), 0);  // removed by its creator's pool

    memory_pool empty;
    EXPECT_EQ(empty.allocate(0, 1, key), 0);
    EXPECT_EQ(empty.pool_size, 0u);
    EXPECT_EQ(empty.shm_free(), 0);  // nothing under the key
}

// A segment someone else prepared under the key. Made by a child under
// `uid` (when that is not ours, only root can do it); `give_to` hands it to
// another owner afterwards (IPC_SET), which its maker may do.
static int make_segment_as(uid_t uid, key_t key, size_t size, int mode, uid_t give_to)
{
    pid_t child = fork();
    if (child == 0) {
        if (uid != geteuid() && setresuid(uid, uid, uid) != 0)
            _exit(2);
        int id = shmget(key, size, IPC_CREAT | IPC_EXCL | mode);
        if (id < 0)
            _exit(3);
        if (give_to != static_cast<uid_t>(-1)) {
            struct shmid_ds ds {};
            if (shmctl(id, IPC_STAT, &ds) != 0)
                _exit(4);
            ds.shm_perm.uid = give_to;
            if (shmctl(id, IPC_SET, &ds) != 0)
                _exit(5);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return shmget(key, 0, 0);
}

TEST(qzmlibMemoryPool, SegmentPreparedByAnotherIsNeverAttached)
{
    const uid_t me = geteuid(), nobody = 65534, none = static_cast<uid_t>(-1);
    enum outcome { refused, replaced, taken_over };
    struct Case {
        const char *what;
        uid_t maker;
        int mode;
        size_t size;
        uid_t give_to;
        outcome result;
    } cases[] = {
        {"another user's, open to all", nobody, 0666, 4096, none, refused},
        {"another user's, with our mode", nobody, 0660, 65536, none, refused},
        {"another user's, one byte", nobody, 0600, 1, none, refused},
        {"another user's, handed over to us", nobody, 0660, 4096, me, refused},
        {"ours, but open to all", me, 0666, 4096, none, refused},
        {"ours, one byte (a crashed run)", me, 0660, 1, none, replaced},
        {"ours, the right size (a crashed run)", me, 0660, 4096, none, taken_over},
    };
    key_t key = static_cast<key_t>(0x51a80000 + (getpid() & 0xffff));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.maker != me && me != 0) {
            GTEST_LOG_(INFO) << "needs root to make another user's segment: " << c.what;
            continue;
        }
        int planted = make_segment_as(c.maker, key, c.size, c.mode, c.give_to);
        ASSERT_GE(planted, 0);
        {
            memory_pool p;
            int r = p.allocate(4096, 1, key);
            struct shmid_ds ds {};
            if (c.result == refused) {
                EXPECT_EQ(r, -3);
                EXPECT_EQ(p.pool_start, nullptr);
                EXPECT_EQ(p.pool_type, 0);
                EXPECT_EQ(p.shmid, -1);
                EXPECT_EQ(p.foreign_uid, c.give_to != none ? c.give_to : c.maker);
                EXPECT_EQ(p.foreign_creator_uid, c.maker);
                EXPECT_EQ(p.foreign_mode, static_cast<unsigned>(c.mode));
                EXPECT_EQ(p.foreign_size, c.size);
                // Neither attached nor removed: the key still holds it.
                ASSERT_EQ(shmctl(planted, IPC_STAT, &ds), 0);
                EXPECT_EQ(ds.shm_nattch, 0u);
                EXPECT_EQ(shmget(key, 0, 0), planted);
            } else {
                EXPECT_TRUE(r == 0 || r == 1) << r;
                EXPECT_EQ(p.leftover_reattached, c.result == taken_over);
                if (c.result == taken_over) {
                    EXPECT_EQ(p.shmid, planted);
                } else {
                    EXPECT_NE(p.shmid, planted);
                    EXPECT_NE(shmctl(planted, IPC_STAT, &ds), 0);  // the leftover is gone
                }
                ASSERT_EQ(shmctl(p.shmid, IPC_STAT, &ds), 0);
                EXPECT_EQ(ds.shm_perm.uid, me);
                EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
                EXPECT_GE(ds.shm_segsz, 4096u);
            }
        }
        if (c.result == refused) {
            // The destructor leaves a foreign segment alone, as does a
            // removal by key.
            memory_pool by_key;
            by_key.shm_key = key;
            EXPECT_EQ(by_key.shm_free(), 0);
            EXPECT_EQ(shmget(key, 0, 0), planted);
            shmctl(planted, IPC_RMID, nullptr);
        }
        EXPECT_LT(shmget(key, 0, 0), 0);
    }
}

// A local user who loops creating the key while the daemon restarts wins the
// gap between the removal of the daemon's leftover and its new creation,
// where a leftover must be replaced (one too small for a configuration that
// grew). The hook plants that user's segment in the gap, `plants` times.
static int gap_plants_left = 0;
static void plant_in_gap(key_t key)
{
    if (gap_plants_left > 0) {
        --gap_plants_left;
        make_segment_as(65534, key, 4096, 0666, static_cast<uid_t>(-1));
    }
}

TEST(qzmlibMemoryPool, SegmentRacedInAfterOurLeftoverIsRemovedIsNeverAttached)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make another user's segment";
    struct Case {
        const char *what;
        int plants;
        bool made;  // else refused, -3
    } cases[] = {
        {"won once (a hot restart under a racing loop)", 1, true},
        {"won three times running", 3, true},
        {"won every time", 1000, false},
    };
    key_t key = static_cast<key_t>(0x51a90000 + (getpid() & 0xffff));
    memory_pool::leftover_removed_hook = plant_in_gap;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int leftover = make_segment_as(geteuid(), key, 1024, 0660, static_cast<uid_t>(-1));
        ASSERT_GE(leftover, 0);
        gap_plants_left = c.plants;
        {
            memory_pool p;
            int r = p.allocate(4096, 1, key);
            struct shmid_ds ds {};
            if (c.made) {
                EXPECT_TRUE(r == 0 || r == 1) << r;
                EXPECT_EQ(gap_plants_left, 0);
                ASSERT_EQ(shmctl(p.shmid, IPC_STAT, &ds), 0);
                EXPECT_EQ(ds.shm_perm.uid, geteuid());
                EXPECT_EQ(ds.shm_perm.cuid, geteuid());
                EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
                EXPECT_EQ(shmget(key, 0, 0), p.shmid);
            } else {
                EXPECT_EQ(r, -3);
                EXPECT_EQ(p.pool_start, nullptr);
                EXPECT_EQ(p.foreign_uid, 65534u);
                int planted = shmget(key, 0, 0);
                ASSERT_GE(planted, 0);
                ASSERT_EQ(shmctl(planted, IPC_STAT, &ds), 0);
                EXPECT_EQ(ds.shm_nattch, 0u);
                shmctl(planted, IPC_RMID, nullptr);
            }
        }
        EXPECT_LT(shmget(key, 0, 0), 0);
    }
    memory_pool::leftover_removed_hook = nullptr;
}

// A process that attaches segment `id`, fills it with 0xA5 and stays until
// told to leave (a byte on the pipe it returns) or, with `leave_after_ms`,
// leaves by itself after that long: the previous daemon's child on its way
// out.
struct segment_holder {
    pid_t pid = -1;
    int tell = -1;
};

static segment_holder hold_segment(int id, size_t size, int leave_after_ms)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    int ready[2];
    if (pipe(ready) != 0)
        return {};
    pid_t child = fork();
    if (child == 0) {
        close(fds[1]);
        close(ready[0]);
        void *area = shmat(id, nullptr, 0);
        if (area == reinterpret_cast<void *>(-1))
            _exit(2);
        memset(area, 0xA5, size);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(3);
        if (leave_after_ms > 0)
            usleep(static_cast<useconds_t>(leave_after_ms) * 1000);
        else if (read(fds[0], &byte, 1) < 0)
            _exit(4);
        // Still ours to read: a replacement never touched this memory.
        _exit(static_cast<unsigned char *>(area)[size - 1] == 0xA5 ? 0 : 5);
    }
    close(fds[0]);
    close(ready[1]);
    char byte = 0;
    if (child < 0 || read(ready[0], &byte, 1) != 1) {
        close(ready[0]);
        return {};
    }
    close(ready[0]);
    if (leave_after_ms > 0) {
        close(fds[1]);
        return {child, -1};
    }
    return {child, fds[1]};
}

static int holder_status(segment_holder &h)
{
    if (h.tell >= 0) {
        char byte = 1;
        if (write(h.tell, &byte, 1) != 1) {
        }
        close(h.tell);
    }
    int status = 0;
    waitpid(h.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static int key_freed = 0;
static void count_key_freed(key_t)
{
    ++key_freed;
}

TEST(qzmlibMemoryPool, LeftoverOfOursIsTakenOverWhereItFitsAndNobodyHoldsIt)
{
    enum holder_kind { nobody_attached, leaves_within_the_wait, stays_past_the_wait };
    struct Case {
        const char *what;
        size_t leftover;
        unsigned wanted;
        bool other_group;
        holder_kind holder;
        bool taken_over;  // else replaced: the key was free once
    } cases[] = {
        {"same size, nobody attached (a hot restart)", 4096, 4096, false, nobody_attached, true},
        {"larger: the new configuration has fewer disc heartbeats", 12288, 4096, false, nobody_attached, true},
        {"smaller: the new configuration has more disc heartbeats", 4096, 12288, false, nobody_attached, false},
        {"ours, but its group is another's", 4096, 4096, true, nobody_attached, false},
        {"attached by a child that leaves within the wait", 4096, 4096, false, leaves_within_the_wait, true},
        {"attached by a process that stays past the wait", 4096, 4096, false, stays_past_the_wait, false},
    };
    key_t key = static_cast<key_t>(0x51aa0000 + (getpid() & 0xffff));
    memory_pool::leftover_removed_hook = count_key_freed;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_group && geteuid() != 0) {
            GTEST_LOG_(INFO) << "needs root to hand a segment to another group: " << c.what;
            continue;
        }
        int leftover = shmget(key, c.leftover, IPC_CREAT | IPC_EXCL | memory_pool::segment_mode);
        ASSERT_GE(leftover, 0);
        struct shmid_ds ds {};
        if (c.other_group) {
            ASSERT_EQ(shmctl(leftover, IPC_STAT, &ds), 0);
            ds.shm_perm.gid = 65534;
            ASSERT_EQ(shmctl(leftover, IPC_SET, &ds), 0);
        }
        segment_holder holder = hold_segment(leftover, c.leftover, c.holder == leaves_within_the_wait ? 300 : 0);
        ASSERT_GT(holder.pid, 0);
        if (c.holder == nobody_attached) {
            EXPECT_EQ(holder_status(holder), 0);  // filled it and left
        }
        key_freed = 0;
        {
            memory_pool p;
            p.leftover_attach_wait = c.holder == stays_past_the_wait ? 1 : 10;
            int r = p.allocate(c.wanted, 1, key);
            EXPECT_TRUE(r == 0 || r == 1) << r;
            EXPECT_EQ(p.leftover_reattached, c.taken_over);
            EXPECT_EQ(p.pool_size, c.wanted);
            EXPECT_EQ(p.pool_type, 2);
            ASSERT_EQ(shmctl(p.shmid, IPC_STAT, &ds), 0);
            if (c.taken_over) {
                EXPECT_EQ(p.shmid, leftover);
                EXPECT_EQ(key_freed, 0);  // the key was never free
                EXPECT_EQ(ds.shm_segsz, c.leftover);
                EXPECT_EQ(ds.shm_nattch, 1u);  // nobody else writes into it
                // What the holder left there is gone, beyond the pool too.
                const unsigned char *bytes = p.pool_start;
                EXPECT_TRUE(std::all_of(bytes, bytes + c.leftover, [](unsigned char b) { return b == 0; }));
            } else {
                EXPECT_NE(p.shmid, leftover);
                EXPECT_EQ(key_freed, 1);
                EXPECT_EQ(ds.shm_segsz, c.wanted);
                EXPECT_EQ(ds.shm_perm.gid, getegid());
                EXPECT_EQ(p.leftover_replaced_attached, c.holder == stays_past_the_wait ? 1u : 0u);
                EXPECT_TRUE(std::all_of(p.pool_start, p.pool_start + c.wanted, [](unsigned char b) { return b == 0; }));
            }
            if (c.holder != nobody_attached) {
                EXPECT_EQ(holder_status(holder), 0);
            }
        }
        EXPECT_LT(shmget(key, 0, 0), 0);  // removed by the pool that took it
        shmctl(leftover, IPC_RMID, nullptr);
    }
    memory_pool::leftover_removed_hook = nullptr;
}

// A start that takes the key over, as a restart does: the process ends
// without removing its segment (exec replaces it), so the next one finds it.
static int start_under_key(key_t key, unsigned size)
{
    pid_t child = fork();
    if (child == 0) {
        auto *p = new memory_pool;  // never destroyed: the segment outlives the process
        p->leftover_attach_wait = 5;
        int r = p->allocate(size, 1, key);
        if (r < 0)
            _exit(10 - r);
        *static_cast<int *>(p->grab(4)) = 6969;
        _exit(p->leftover_reattached ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(qzmlibMemoryPool, LoopsRacingForTheKeyNeverWinItAcrossRestarts)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to race as another user";
    key_t key = static_cast<key_t>(0x51ab0000 + (getpid() & 0xffff));
    ASSERT_EQ(start_under_key(key, 4096), 1);  // the first start makes it
    // Eight loops of another user try to create the key as fast as they
    // can, and count what they got; the daemon removes a segment of theirs
    // when it finds one in a gap, and they go on.
    auto *wins = static_cast<std::atomic<int> *>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(wins, MAP_FAILED);
    new (wins) std::atomic<int>(0);
    std::vector<pid_t> racers;
    for (int i = 0; i < 8; ++i) {
        pid_t racer = fork();
        if (racer == 0) {
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(2);
            for (;;)
                if (shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0666) >= 0)
                    ++*wins;
        }
        ASSERT_GT(racer, 0);
        racers.push_back(racer);
    }
    std::vector<int> restarts;
    for (int i = 0; i < 10; ++i)
        restarts.push_back(start_under_key(key, 4096));
    for (pid_t racer : racers) {
        kill(racer, SIGKILL);
        waitpid(racer, nullptr, 0);
    }
    int won = wins->load();
    munmap(wins, sizeof(std::atomic<int>));
    EXPECT_EQ(restarts, std::vector<int>(10, 0));  // every restart took its leftover over
    EXPECT_EQ(won, 0);
    int id = shmget(key, 0, 0);
    struct shmid_ds ds {};
    ASSERT_GE(id, 0);
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.uid, 0u);
    shmctl(id, IPC_RMID, nullptr);
}

TEST(qzmlibMessageQueue, NumbersSurviveDroppedMessages)
{
    message_queue mq;
    mq.enqueue("first", 1000);
    mq.enqueue("second", 1000);
    mq.enqueue("third", 1050);
    EXPECT_EQ(mq.size(), 3u);
    EXPECT_STREQ(mq.get_message(1)->text, "second");
    EXPECT_STREQ(mq.get_next_message()->text, "third");
    EXPECT_EQ(mq.get_next_message(), nullptr);
    EXPECT_EQ(mq.get_message(3), nullptr);

    // 46 s after the two oldest: beyond a 45-second lifetime.
    mq.delete_old_messages(45, 1046);
    EXPECT_EQ(mq.first_message_number(), 2u);
    EXPECT_EQ(mq.size(), 1u);
    EXPECT_EQ(mq.get_message(1), nullptr);
    EXPECT_EQ(mq.get_message(0), nullptr);
    EXPECT_STREQ(mq.get_message(2)->text, "third");
    mq.enqueue("fourth", 1050);
    EXPECT_STREQ(mq.get_message(3)->text, "fourth");
    mq.delete_old_messages(45, 1095);  // exactly 45 s: kept
    EXPECT_EQ(mq.size(), 2u);
}

// Messages age on the clock the caller gives, never on the wall clock: with
// the wall clock stepped either way, a message is kept for its lifetime and
// not beyond it.
TEST(qzmlibMessageQueue, AgeOnTheGivenClockNotTheWallClock)
{
    message_queue mq;
    time_t before = time(nullptr);
    mq.enqueue("line", 500);
    time_t after = time(nullptr);
    ASSERT_NE(mq.get_message(0), nullptr);
    EXPECT_GE(mq.get_message(0)->logged, before);  // shown as wall-clock time
    EXPECT_LE(mq.get_message(0)->logged, after);
    // As if the wall clock had been set an hour on, and an hour back: the
    // given clock alone decides.
    mq.q.dlist_head()->logged -= 3600;
    mq.delete_old_messages(45, 545);
    EXPECT_EQ(mq.size(), 1u);
    mq.q.dlist_head()->logged += 7200;
    mq.delete_old_messages(45, 546);
    EXPECT_EQ(mq.size(), 0u);
}

}  // namespace
