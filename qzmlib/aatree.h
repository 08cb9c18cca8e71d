// AA tree (a balanced binary search tree) with a caller-given ordering, and
// its typed front Aatree<T>. The tree owns its nodes, never its items.
// Items that compare equal go to the left, so duplicates are kept.
#ifndef QZMLIB_AATREE_H
#define QZMLIB_AATREE_H

#include <csetjmp>
#include <cstdint>

class Vaatree {
  public:
    struct aa_node {
        void *data;
        aa_node *left;
        aa_node *right;
        uint16_t level;  // 0 only for sentinal
    };
    // Negative, zero or positive as a sorts before, equal to or after b.
    typedef int (*compare_fn)(const void *a, const void *b);
    typedef void (*callback_fn)(void *item);

    // Ends every path: null data, children itself, level 0.
    static aa_node sentinal;

    jmp_buf jmp_env;
    compare_fn compare_data;
    aa_node *root;
    void *saved_data;  // found or removed item
    callback_fn callback;
    bool no_duplicate_entries;

    explicit Vaatree(compare_fn user_compare_data);
    virtual ~Vaatree();  // frees the nodes (no callback)
    Vaatree(const Vaatree &) = delete;
    Vaatree &operator=(const Vaatree &) = delete;

    // Inserts into the subtree and returns its new root (root = insert(root, x)).
    aa_node *insert(aa_node *tree, void *data);
    void *lookup(const void *data);
    // The stored equal item, else data after inserting it.
    void *lookup_or_insert(void *data);
    // The same in one descent: an equal item found on the way down ends the
    // insert through longjmp with the tree untouched.
    void *lookup_or_insert_using_longjmp(void *data);
    // Removes one item equal to data from the subtree and returns its new
    // root; the removed item is left in saved_data (null when none was found).
    aa_node *remove(aa_node *tree, const void *data);
    // callback on every item of the subtree, in order.
    void walk(aa_node *tree);
    // Frees every node of the subtree, calling callback (when set) on each
    // item before its children; the whole tree when tree is root (root then
    // is empty).
    void destroy_aatree(aa_node *tree);
    static aa_node *new_aa_node(void *data);

  protected:
    virtual int compare(const void *a, const void *b) { return compare_data(a, b); }

  private:
    static aa_node *skew(aa_node *t);
    static aa_node *split(aa_node *t);
    void free_nodes(aa_node *t, bool with_callback);
};

template <typename T>
class Aatree : public Vaatree {
  public:
    typedef int (*typed_compare)(T a, T b);

    explicit Aatree(typed_compare cmp) : Vaatree(nullptr), typed(cmp) {}
    using Vaatree::insert;
    using Vaatree::remove;
    // Inserts at the root; equal items are all kept.
    void insert(T data)
    {
        no_duplicate_entries = false;
        root = Vaatree::insert(root, to_void(data));
    }
    T lookup(T data) { return static_cast<T>(Vaatree::lookup(to_void(data))); }
    T lookup_or_insert(T data) { return static_cast<T>(Vaatree::lookup_or_insert(to_void(data))); }
    T lookup_or_insert_using_longjmp(T data)
    {
        return static_cast<T>(Vaatree::lookup_or_insert_using_longjmp(to_void(data)));
    }
    T remove(T data)
    {
        root = Vaatree::remove(root, to_void(data));
        return static_cast<T>(saved_data);
    }

  protected:
    int compare(const void *a, const void *b) override
    {
        return typed(static_cast<T>(const_cast<void *>(a)), static_cast<T>(const_cast<void *>(b)));
    }

  private:
    static void *to_void(T p) { return const_cast<void *>(static_cast<const void *>(p)); }
    typed_compare typed;
};

#endif
