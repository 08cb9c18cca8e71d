// Singly linked list of untyped items with one iteration cursor, and its
// typed front dlist<T>. The list owns its nodes, never its items.
//
// Iteration: vlist_reset(), then vlist_next() until it returns null; the
// first vlist_next() after a reset returns the first item again. A null item
// cannot be told from the end.
#ifndef QZMLIB_VLIST_H
#define QZMLIB_VLIST_H

class vlist {
  public:
    struct node {
        node *next;
        void *item;
    };

    node *head;
    node *tail;
    node *current;  // the node whose item the next step returns
    unsigned long list_size;

    vlist() { vlist_empty(); }
    ~vlist();
    vlist(const vlist &) = delete;
    vlist &operator=(const vlist &) = delete;

    // Makes the list empty without freeing nodes still held.
    void vlist_empty();
    unsigned long vlist_size() const { return list_size; }
    void *vlist_head() const { return head ? head->item : nullptr; }
    void *vlist_reset();
    void *vlist_next();
    void vlist_append(void *i);  // allocation failure: nomem
    // Removes the first node holding the very pointer i; returns i, or null.
    void *vlist_remove(void *i);
    void *vlist_remove_head();  // null (size 0) when empty
};

template <typename T>
class dlist : public vlist {
  public:
    dlist() {}
    void dlist_empty() { vlist_empty(); }
    T dlist_reset() { return static_cast<T>(vlist_reset()); }
    T dlist_head() const { return static_cast<T>(vlist_head()); }
    T dlist_next() { return static_cast<T>(vlist_next()); }
    unsigned long dlist_size() const { return vlist_size(); }
    void dlist_append(T i) { vlist_append(const_cast<void *>(static_cast<const void *>(i))); }
    T dlist_remove(T i) { return static_cast<T>(vlist_remove(const_cast<void *>(static_cast<const void *>(i)))); }
    T dlist_remove_head() { return static_cast<T>(vlist_remove_head()); }
};

#endif
