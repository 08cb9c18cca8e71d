// Monitor variables and expressions: three-valued (false, true, unknown)
// variables that stand for machines, tagged interfaces, relay agents, the
// fibre-channel ports and constants, and the postfix expressions of
// START_MONITOR / RUN_MONITOR lines built by the configuration parser.
//
// Variables are reached through symbol nodes (Monitor_symtab_node), so that
// a tag can be named in the file before the object it stands for exists: the
// node is first bound to a shared "forward reference" constant (unknown) and
// bound to the real object once the configuration has been read.
#ifndef QZM2_MONITOR_EXPR_H
#define QZM2_MONITOR_EXPR_H

#include <cstddef>
#include <string>
#include <vector>

enum expression_value_t { exp_false = 0, exp_true = 1, exp_unknown = 240 };
// "false", "true", "unknown"; "[error]" for any other value.
const char *expression_value_name(int value);

enum expression_operator { exp_no_op = 0, exp_or = 1, exp_xor = 2, exp_not = 3, exp_and = 4, exp_end = 5 };
// "NOP", "OR", "XOR", "NOT", "AND", "END".
const char *expression_operator_name(int oper);

enum monitor_block_states { mb_unknown = 0, mb_run_blocked = 1, mb_start_blocked = 2, mb_unblocked = 3 };
const char *monitor_block_state_name(int state);

// Base of every monitor variable.
class With_boolean_value {
public:
    With_boolean_value() = default;
    With_boolean_value(const With_boolean_value &) = default;
    With_boolean_value &operator=(const With_boolean_value &) = default;
    virtual expression_value_t boolean_value() = 0;
    // A text that says what the variable is ("MACHINE/node1", "Constant" ...).
    virtual const char *boolean_value_definition() = 0;
    virtual ~With_boolean_value() = default;

    // new_value := boolean_value().
    void get_new_value() { new_value = boolean_value(); }
    // Writes " definition=" then "old->" when the value changed, then the new
    // value's name. Bounded writer: returns the new position (end when cut).
    char *bstrstate(char *position, char *end);

    std::string name;  // the symbol name that refers to the variable
    expression_value_t old_value = exp_unknown;
    expression_value_t new_value = exp_unknown;
};

// A constant: TRUE, FALSE and the forward reference (unknown).
class TF : public With_boolean_value {
public:
    explicit TF(expression_value_t value) : result(value) {}
    expression_value_t boolean_value() override { return result; }
    const char *boolean_value_definition() override { return "Constant"; }
    expression_value_t result;
};

// A symbol table entry: the name an expression uses, bound to the object
// whose value it reads.
class Monitor_symtab_node : public With_boolean_value {
public:
    Monitor_symtab_node() = default;
    // Sets the name and binds the object (which takes the node's name).
    void set(const char *symbol_name, With_boolean_value *object);
    void set_boolean_obj(With_boolean_value *object);
    expression_value_t boolean_value() override;
    const char *boolean_value_definition() override;
    int cmp(const Monitor_symtab_node &other) const;

    With_boolean_value *boolean_object = nullptr;  // not owned
};

// The fibre-channel monitor variable: reads the shared state word.
class Fcmon : public With_boolean_value {
public:
    expression_value_t boolean_value() override;
    const char *boolean_value_definition() override { return "Fibrechannel_monitor"; }
};

struct Monitor_expression_node {
    With_boolean_value *value = nullptr;  // variable to push, or null
    expression_operator oper = exp_no_op;  // operator applied after the push
    Monitor_expression_node *next = nullptr;
};

// An expression in postfix order: each node pushes its variable (if any)
// and then applies its operator (if any).
class Monitor_expression {
public:
    Monitor_expression() = default;
    Monitor_expression(const Monitor_expression &) = delete;
    Monitor_expression &operator=(const Monitor_expression &) = delete;
    ~Monitor_expression();

    void add_operand(With_boolean_value *variable);
    void add_operator(expression_operator oper);
    // The deepest stack the expression needs.
    int stack_size() const;
    // Evaluates with the variables' new values, writes the evaluation text
    // (items each beginning with a blank) into [buffer, end) and returns and
    // keeps the result. An expression without nodes is unknown; so is a
    // malformed one that would pop an empty stack.
    expression_value_t eval(char *buffer, char *end);
    // The distinct variables sorted by name (made on first use).
    const std::vector<With_boolean_value *> &collect_variables();
    // "def=old->new" for each variable whose value changed, blank separated.
    char *show_changes(char *position, char *end);

    Monitor_expression_node *first = nullptr;
    Monitor_expression_node *last = nullptr;
    expression_value_t last_eval = exp_unknown;

private:
    std::vector<expression_value_t> stack_;
    std::vector<With_boolean_value *> variables_;
    bool variables_collected_ = false;
};

// A relay monitor: a variable true while a relay agent answers pings.
// The configuration fills the fields below; the pinging belongs to the
// relay monitor code.
class Relay_monitor : public With_boolean_value {
public:
    Relay_monitor(Relay_monitor *next_monitor, unsigned position, const char *monitor_name,
                  const char *address, int udp_port);
    expression_value_t boolean_value() override { return expression_value; }
    const char *boolean_value_definition() override;

    static const int sequence_window = 4;
    std::string address_string;
    expression_value_t expression_value = exp_unknown;
    int sockfd = -1;
    int port = 0;
    long last_sequence_received = -1;
    std::string value_definition;
    Relay_monitor *next = nullptr;
    unsigned index = 0;
};

// One tagged interface of the local machine awaiting its monitor.
struct Network_interfaces_with_monitor_tags {
    std::string interface_name;
    Monitor_symtab_node *s_node = nullptr;
    void *interface_info_pointer = nullptr;
    Network_interfaces_with_monitor_tags *next_pointer = nullptr;
    const char *value_definition = nullptr;

    const char *ifname() const { return interface_name.c_str(); }
    Monitor_symtab_node *symtab_node() const { return s_node; }
    Network_interfaces_with_monitor_tags *next() const { return next_pointer; }
};

// Builds config.local_monitor_expression_variables: every variable of every
// local instance's RUN then START expression, each once, in order of first
// appearance.
void make_monitor_expression_variable_list();

#endif
