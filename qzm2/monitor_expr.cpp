// Monitor variables and the evaluation of postfix monitor expressions in
// three-valued logic.
#include "monitor_expr.h"

#include <algorithm>
#include <cstring>

#include "config.h"
#include "daemon_log.h"
#include "qzmlib/bstring.h"

// Evaluates monitor expressions, held as linked lists of postfix nodes, over the values true,
// false and unknown. The add functions build a list, eval() runs it on a stack while writing a
// readable trace, and show_changes() names the variables whose old and new values differ.
// Evaluation reads the stored new_value of a variable and does not probe it, so the values must be
// refreshed beforehand. make_monitor_expression_variable_list() gathers the variables that such a
// refresh has to cover.
const char *expression_value_name(int value)
{
    switch (value) {
    case exp_false:
        return "false";
    case exp_true:
        return "true";
    case exp_unknown:
        return "unknown";
    default:
        return "[error]";
    }
}

// The operator's number indexes the table, so the order of the texts must match the enumeration,
// with exp_end last.
const char *expression_operator_name(int oper)
{
    static const char *const names[] = {"NOP", "OR", "XOR", "NOT", "AND", "END"};
    if (oper < 0 || oper > exp_end)
        return "[error]";
    return names[oper];
}

const char *monitor_block_state_name(int state)
{
    static const char *const names[] = {"unknown", "run_blocked", "start_blocked", "unblocked"};
    if (state < 0 || state > mb_unblocked)
        return "[error]";
    return names[state];
}

// Appends one entry and returns the new position, so calls can be chained: " x=true" when the
// value held, " x=false->true" when it changed.
char *With_boolean_value::bstrstate(char *position, char *end)
{
    position = bstrcpy(position, end, " ");
    position = bstrcpy(position, end, boolean_value_definition());
    position = bstrcpy(position, end, "=");
    if (old_value != new_value) {
        position = bstrcpy(position, end, expression_value_name(old_value));
        position = bstrcpy(position, end, "->");
    }
    return bstrcpy(position, end, expression_value_name(new_value));
}

// ---- symbol nodes ----

void Monitor_symtab_node::set(const char *symbol_name, With_boolean_value *object)
{
    name = symbol_name;
    set_boolean_obj(object);
}

// The object takes over the node's name, so set() must assign the name first. An object bound to
// two nodes keeps the name of the later binding.
void Monitor_symtab_node::set_boolean_obj(With_boolean_value *object)
{
    boolean_object = object;
    if (object != nullptr)
        object->name = name;
}

// An unbound symbol reads as unknown, not false: a plain false could block an instance.
expression_value_t Monitor_symtab_node::boolean_value()
{
    return boolean_object != nullptr ? boolean_object->boolean_value() : exp_unknown;
}

const char *Monitor_symtab_node::boolean_value_definition()
{
    return boolean_object != nullptr ? boolean_object->boolean_value_definition()
                                     : "[Unknown symtab boolean object for definition]";
}

int Monitor_symtab_node::cmp(const Monitor_symtab_node &other) const
{
    return strcmp(name.c_str(), other.name.c_str());
}

expression_value_t Fcmon::boolean_value()
{
    if (config.fcmon_state == nullptr)
        return exp_unknown;
    switch (*config.fcmon_state) {
    case 1:
        return exp_false;
    case 2:
        return exp_true;
    default:
        return exp_unknown;
    }
}

Relay_monitor::Relay_monitor(Relay_monitor *next_monitor, unsigned position, const char *monitor_name,
                             const char *address, int udp_port)
    : address_string(address), port(udp_port), next(next_monitor), index(position)
{
    name = monitor_name;
}

const char *Relay_monitor::boolean_value_definition()
{
    // Built at the first call and kept, so a later change of name does not show. The text is cut
    // at 98 characters.
    if (value_definition.empty())
        value_definition = std::string("Relay_monitor/").append(name).substr(0, 98);
    return value_definition.c_str();
}

// ---- expressions ----

Monitor_expression::~Monitor_expression()
{
    // The following node is read before the delete, since the link goes away with its node.
    while (first != nullptr) {
        Monitor_expression_node *following = first->next;
        delete first;
        first = following;
    }
}

void Monitor_expression::add_operand(With_boolean_value *variable)
{
    Monitor_expression_node *node = new Monitor_expression_node;
    node->value = variable;
    if (last != nullptr)
        last->next = node;
    else
        first = node;
    last = node;
    variables_collected_ = false;
}

void Monitor_expression::add_operator(expression_operator oper)
{
    // An operator joins the last node when that has none yet; otherwise it gets a node of its own
    // without a value. "a b AND NOT" makes three nodes: a, b with AND, and NOT alone.
    if (last == nullptr || last->oper != exp_no_op) {
        Monitor_expression_node *node = new Monitor_expression_node;
        if (last != nullptr)
            last->next = node;
        else
            first = node;
        last = node;
    }
    last->oper = oper;
}

int Monitor_expression::stack_size() const
{
    int depth = 0, deepest = 0;
    for (const Monitor_expression_node *node = first; node != nullptr; node = node->next) {
        // The peak is taken before the node's operator pops. For "a b c AND OR" the depth goes 1,
        // 2, 3, then 2 and 1, giving 3; NOT replaces the top and leaves the depth alone.
        if (node->value != nullptr)
            deepest = std::max(deepest, ++depth);
        switch (node->oper) {
        case exp_or:
        case exp_xor:
        case exp_and:
        case exp_end:
            depth--;
            break;
        default:
            break;
        }
    }
    return deepest;
}

// One true operand decides, even beside an unknown one; false needs both operands false.
static expression_value_t apply_or(expression_value_t a, expression_value_t b)
{
    if (a == exp_true || b == exp_true)
        return exp_true;
    if (a == exp_false && b == exp_false)
        return exp_false;
    return exp_unknown;
}

// One false operand decides, even beside an unknown one; true needs both operands true.
static expression_value_t apply_and(expression_value_t a, expression_value_t b)
{
    if (a == exp_false || b == exp_false)
        return exp_false;
    if (a == exp_true && b == exp_true)
        return exp_true;
    return exp_unknown;
}

// No single operand can decide here, so one unknown makes the result unknown.
static expression_value_t apply_xor(expression_value_t a, expression_value_t b)
{
    if (a == exp_unknown || b == exp_unknown)
        return exp_unknown;
    return a != b ? exp_true : exp_false;
}

static expression_value_t apply_not(expression_value_t a)
{
    if (a == exp_true)
        return exp_false;
    if (a == exp_false)
        return exp_true;
    return exp_unknown;
}

// With a true and b unknown, "a b OR" pushes both, pops both and pushes true; the text becomes "
// a=true b=unknown OR:true". An empty expression yields unknown and an empty text.
expression_value_t Monitor_expression::eval(char *buffer, char *end)
{
    char *position = buffer;
    if (buffer < end)
        *buffer = '\0';
    if (first == nullptr) {
        last_eval = exp_unknown;
        return last_eval;
    }
    stack_.clear();
    stack_.reserve(static_cast<size_t>(stack_size()));
    bool malformed = false;
    for (Monitor_expression_node *node = first; node != nullptr && !malformed; node = node->next) {
        // A node can hold both an operand and an operator, so its value has to be on the stack
        // before the operator is applied.
        if (node->value != nullptr) {
            stack_.push_back(node->value->new_value);
            debug(8, "eval: load %s", node->value->name.c_str());
            position = node->value->bstrstate(position, end);
        }
        if (node->oper == exp_end)
            break;
        if (node->oper == exp_no_op)
            continue;
        size_t operands = node->oper == exp_not ? 1 : 2;
        if (stack_.size() < operands) {
            // Only a hand-built expression can get here: the parser always
            // gives an operator its operands.
            malformed = true;
            break;
        }
        expression_value_t result;
        if (node->oper == exp_not) {
            result = apply_not(stack_.back());
            stack_.pop_back();
        } else {
            expression_value_t b = stack_.back();
            stack_.pop_back();
            expression_value_t a = stack_.back();
            stack_.pop_back();
            result = node->oper == exp_or ? apply_or(a, b) : node->oper == exp_and ? apply_and(a, b) : apply_xor(a, b);
        }
        stack_.push_back(result);
        debug(8, "eval: operator %s -> %s", expression_operator_name(node->oper), expression_value_name(result));
        position = bstrcpy(position, end, " ");
        position = bstrcpy(position, end, expression_operator_name(node->oper));
        position = bstrcpy(position, end, ":");
        position = bstrcpy(position, end, expression_value_name(result));
    }
    // A missing operand or an empty stack gives unknown, which moves no instance.
    last_eval = (malformed || stack_.empty()) ? exp_unknown : stack_.back();
    debug(8, "Monitor_expression::eval -> %s", expression_value_name(last_eval));
    debug(6, "Monitor %s", buffer < end ? buffer : "");
    return last_eval;
}

// The list is rebuilt only after add_operand() has cleared the flag. Each variable appears once,
// sorted by name, so changes are reported in a fixed order however the expression is written.
const std::vector<With_boolean_value *> &Monitor_expression::collect_variables()
{
    if (!variables_collected_) {
        variables_.clear();
        for (Monitor_expression_node *node = first; node != nullptr; node = node->next)
            if (node->value != nullptr &&
                std::find(variables_.begin(), variables_.end(), node->value) == variables_.end())
                variables_.push_back(node->value);
        std::sort(variables_.begin(), variables_.end(),
                  [](With_boolean_value *a, With_boolean_value *b) { return strcmp(a->name.c_str(), b->name.c_str()) < 0; });
        variables_collected_ = true;
    }
    return variables_;
}

// Writes entries such as "a=false->true b=true->unknown", without a leading space, and an empty
// text when nothing changed. It compares stored values, so it must run before they are made old.
char *Monitor_expression::show_changes(char *position, char *end)
{
    if (position < end)
        *position = '\0';
    bool first_entry = true;
    for (With_boolean_value *variable : collect_variables()) {
        if (variable->old_value == variable->new_value)
            continue;
        if (!first_entry)
            position = bstrcpy(position, end, " ");
        first_entry = false;
        position = bstrcpy(position, end, variable->boolean_value_definition());
        position = bstrcpy(position, end, "=");
        position = bstrcpy(position, end, expression_value_name(variable->old_value));
        position = bstrcpy(position, end, "->");
        position = bstrcpy(position, end, expression_value_name(variable->new_value));
    }
    return position;
}

void make_monitor_expression_variable_list()
{
    std::vector<With_boolean_value *> &list = config.local_monitor_expression_variables;
    list.clear();
    // Expressions can share variables; keeping each one once means a pass over the list refreshes
    // it once per poll.
    auto merge = [&](Monitor_expression *expression) {
        if (expression == nullptr)
            return;
        for (With_boolean_value *variable : expression->collect_variables())
            if (std::find(list.begin(), list.end(), variable) == list.end())
                list.push_back(variable);
    };
    for (int i = 0; i < config.instance_count; i++) {
        st_instance *instance = config.instance[i];
        // Only instances of the local machine contribute. While config.machine is null the list
        // ends up empty.
        if (instance == nullptr || config.machine == nullptr || instance->machine != config.machine)
            continue;
        merge(instance->run_monitor_exp);
        merge(instance->start_monitor_exp);
    }
}
