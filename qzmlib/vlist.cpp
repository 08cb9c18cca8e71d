/*
 * Keeps a singly linked list that grows at the tail and shrinks at the front or by item pointer.
 * Append and both removals keep head, tail and list_size in step, and tail is null exactly when
 * the list is empty. A removal that hits the cursor's node moves the cursor to the successor, so a
 * walk may remove items as it goes.
 */
#include "qzmlib/vlist.h"

#include "qzmlib/process.h"

#include <new>

vlist::~vlist()
{
    for (node *n = head; n != nullptr;) {
        node *next = n->next;
        delete n;
        n = next;
    }
}

void vlist::vlist_empty()
{
    // The constructor relies on this to give the fields their first values.
    head = tail = current = nullptr;
    list_size = 0;
}

void *vlist::vlist_reset()
{
    current = head;
    return head ? head->item : nullptr;
}

void *vlist::vlist_next()
{
    if (current == nullptr)
        return nullptr;
    void *item = current->item;
    // The cursor moves on before the item is handed out, so the caller may remove that item at
    // once.
    current = current->next;
    return item;
}

void vlist::vlist_append(void *i)
{
    node *n = new (std::nothrow) node{nullptr, i};
    if (n == nullptr)
        nomem(__FILE__, __LINE__);
    if (tail)
        tail->next = n;
    else
        head = n;
    tail = n;
    ++list_size;
}

void *vlist::vlist_remove(void *i)
{
    node *prev = nullptr;
    for (node *n = head; n != nullptr; prev = n, n = n->next) {
        if (n->item != i)
            continue;
        if (prev)
            prev->next = n->next;
        else
            head = n->next;
        if (tail == n)
            tail = prev;
        if (current == n)
            current = n->next;
        --list_size;
        delete n;
        return i;
    }
    return nullptr;
}

void *vlist::vlist_remove_head()
{
    node *n = head;
    if (n == nullptr)
        return nullptr;
    head = n->next;
    if (tail == n)
        tail = nullptr;
    if (current == n)
        current = head;
    --list_size;
    void *item = n->item;
    delete n;
    return item;
}
