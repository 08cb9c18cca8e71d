// AA tree: a red-black tree whose red links may lean only right, so the
// balance needs just two operations, skew and split.
#include "qzmlib/aatree.h"

#include "qzmlib/process.h"

#include <new>

// Linking to itself lets split() and remove() read t->right->right or a child's level without null
// tests. All trees share this one node.
Vaatree::aa_node Vaatree::sentinal = {nullptr, &Vaatree::sentinal, &Vaatree::sentinal, 0};

Vaatree::Vaatree(compare_fn user_compare_data)
    : compare_data(user_compare_data), root(&sentinal), saved_data(nullptr), callback(nullptr),
      no_duplicate_entries(false)
{
}

Vaatree::~Vaatree() { free_nodes(root, false); }

Vaatree::aa_node *Vaatree::new_aa_node(void *data)
{
    aa_node *n = new (std::nothrow) aa_node{data, &sentinal, &sentinal, 1};
    if (n == nullptr)
        nomem(__FILE__, __LINE__);
    return n;
}

// A right rotation turns a left link to a node of the same level into a right link; item order and
// levels stay as they are.
Vaatree::aa_node *Vaatree::skew(aa_node *t)
{
    if (t->level != 0 && t->left->level == t->level) {
        aa_node *l = t->left;
        t->left = l->right;
        l->right = t;
        return l;
    }
    return t;
}

// Two right links in a row on one level are broken up by raising the middle node. Inserting 1, 2,
// 3 gives a chain on level 1; 2 then becomes the top at level 2 with 1 and 3 below.
Vaatree::aa_node *Vaatree::split(aa_node *t)
{
    if (t->level != 0 && t->right->right->level == t->level) {
        aa_node *r = t->right;
        t->right = r->left;
        r->left = t;
        ++r->level;
        return r;
    }
    return t;
}

Vaatree::aa_node *Vaatree::insert(aa_node *tree, void *data)
{
    if (tree == &sentinal)
        return new_aa_node(data);
    int c = compare(data, tree->data);
    if (c == 0 && no_duplicate_entries) {
        // Links are assigned only after the recursive calls return, so the jump leaves before any
        // node has changed.
        saved_data = tree->data;
        longjmp(jmp_env, 1);
    }
    if (c > 0)
        tree->right = insert(tree->right, data);
    else
        tree->left = insert(tree->left, data);
    // skew must come first: its rotation can create the pair of right links that split removes.
    return split(skew(tree));
}

void *Vaatree::lookup(const void *data)
{
    for (aa_node *t = root; t != &sentinal;) {
        int c = compare(data, t->data);
        if (c == 0)
            return t->data;
        t = c < 0 ? t->left : t->right;
    }
    return nullptr;
}

void *Vaatree::lookup_or_insert(void *data)
{
    if (void *found = lookup(data))
        return found;
    no_duplicate_entries = false;
    root = insert(root, data);
    return data;
}

void *Vaatree::lookup_or_insert_using_longjmp(void *data)
{
    if (setjmp(jmp_env) != 0) {
        // The flag must be cleared on this path too, or a later direct insert() could jump into a
        // frame that has returned.
        no_duplicate_entries = false;
        return saved_data;
    }
    no_duplicate_entries = true;
    root = insert(root, data);
    no_duplicate_entries = false;
    return data;
}

Vaatree::aa_node *Vaatree::remove(aa_node *tree, const void *data)
{
    if (tree == &sentinal) {
        saved_data = nullptr;
        return tree;
    }
    int c = compare(data, tree->data);
    if (c < 0) {
        tree->left = remove(tree->left, data);
    } else if (c > 0) {
        tree->right = remove(tree->right, data);
    } else if (tree->left == &sentinal || tree->right == &sentinal) {
        aa_node *child = tree->left != &sentinal ? tree->left : tree->right;
        saved_data = tree->data;
        delete tree;
        return child;
    } else {
        // With two children, the item trades places with its in-order predecessor. Nothing in the
        // left subtree sorts after data, so the same search goes on there to an equal item.
        aa_node *pred = tree->left;
        while (pred->right != &sentinal)
            pred = pred->right;
        void *item = tree->data;
        tree->data = pred->data;
        pred->data = item;
        tree->left = remove(tree->left, data);
    }

    // A child may be at most one level lower. A level 2 node that loses a leaf child sees 0 < 1
    // and drops to level 1, taking down a right child that would now be above it.
    int level = tree->level;
    if (tree->left->level < level - 1 || tree->right->level < level - 1) {
        tree->level = static_cast<uint16_t>(--level);
        if (tree->right->level > level)
            tree->right->level = static_cast<uint16_t>(level);
        tree = skew(tree);
        tree->right = skew(tree->right);
        tree->right->right = skew(tree->right->right);
        tree = split(tree);
        tree->right = split(tree->right);
    }
    return tree;
}

void Vaatree::walk(aa_node *tree)
{
    if (tree == &sentinal)
        return;
    walk(tree->left);
    if (callback)
        callback(tree->data);
    walk(tree->right);
}

void Vaatree::free_nodes(aa_node *t, bool with_callback)
{
    if (t == &sentinal)
        return;
    if (with_callback && callback)
        callback(t->data);
    free_nodes(t->left, with_callback);
    free_nodes(t->right, with_callback);
    delete t;
}

// Only root is reset here; after destroying a smaller subtree the caller must replace the parent's
// link to it.
void Vaatree::destroy_aatree(aa_node *tree)
{
    free_nodes(tree, true);
    if (tree == root)
        root = &sentinal;
}
