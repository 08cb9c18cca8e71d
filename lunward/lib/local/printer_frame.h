// The frame the list printers share: the JSON member tree with its
// renderer (four blanks a level, values padded into a column, the comma
// rule kept without look-ahead), the document or nested-member framing,
// and the node header of the text forms.
#ifndef LUNWARD_LIB_LOCAL_PRINTER_FRAME_H
#define LUNWARD_LIB_LOCAL_PRINTER_FRAME_H

#include <string>
#include <vector>

#include "lunward/lib/lunward_types.h"

namespace lunward_printer {

// One JSON member or list item.
struct Node {
    enum Kind { String, Bare, Object, List } kind = String;
    std::string key;        // empty: a list item
    int blanks = 1;         // after the colon
    std::string value;
    std::vector<Node> children;

    static Node text(std::string key, int blanks, const char *value)
    {
        Node n;
        n.key = std::move(key);
        n.blanks = blanks;
        n.value = value != nullptr ? value : "";
        return n;
    }
    static Node bare(std::string key, int blanks, std::string value)
    {
        Node n = text(std::move(key), blanks, value.c_str());
        n.kind = Bare;
        return n;
    }
    static Node container(Kind kind, std::string key = "")
    {
        Node n;
        n.kind = kind;
        n.key = std::move(key);
        return n;
    }
};

std::string indent(int level);
// Writes the node at the level; the last line ends with the closing bracket
// or value, without a line break.
void render(std::string &out, const Node &node, int level);
// A stand-alone document at level 0 or less, or a member of an enclosing
// object (with a comma when another member follows).
void emit(const Node &member, int level, bool comma_after);
bool json(const lunward_handle_t *handle);
const options_list_t &options(const lunward_handle_t *handle);
// "\n<node>:\n" unless the legacy form is asked for.
void text_header(const lunward_handle_t *handle, const lunward_rpc_returned_data_t *reply);

}  // namespace lunward_printer

#endif
