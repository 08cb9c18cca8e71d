// Three-valued evaluation of monitor expressions.
#include <gtest/gtest.h>

#include <string>

#include "monitor_expr.h"

namespace {

// A variable whose value the test sets.
struct fixed_variable : With_boolean_value {
    // Only new_value is set here. old_value is left to the base class, and a test that wants a
    // change to show assigns it afterwards.
    explicit fixed_variable(const char *variable_name, expression_value_t value)
    {
        name = variable_name;
        new_value = value;
    }
    expression_value_t boolean_value() override { return new_value; }
    const char *boolean_value_definition() override { return name.c_str(); }
};

const expression_value_t F = exp_false, T = exp_true, U = exp_unknown;

// Builds a one-operator expression in postfix order, operands first, and evaluates it. The
// expression is handed the addresses of x and y, so they are declared before it and live until the
// evaluation is done. For exp_not, b is ignored: a second operand would be left over on the stack.
expression_value_t evaluate(expression_operator oper, expression_value_t a, expression_value_t b)
{
    fixed_variable x("x", a), y("y", b);
    Monitor_expression expression;
    expression.add_operand(&x);
    if (oper != exp_not)
        expression.add_operand(&y);
    expression.add_operator(oper);
    char text[256];
    // The text buffer is passed as its start and the address just past its end.
    return expression.eval(text, text + sizeof text);
}

TEST(monitor_expression, ThreeValuedOperators)
{
    struct truth_case {
        expression_operator oper;
        expression_value_t a, b, result;
    };
    // A known operand decides the result where it can: true OR unknown is true, and false AND
    // unknown is false, in either order. XOR always needs both sides, so one unknown makes it
    // unknown, as it does for NOT.
    const truth_case cases[] = {
        {exp_or, T, U, T},  {exp_or, U, T, T},  {exp_or, F, U, U},  {exp_or, F, F, F},  {exp_or, U, U, U},
        {exp_and, F, U, F}, {exp_and, U, F, F}, {exp_and, T, U, U}, {exp_and, T, T, T}, {exp_and, T, F, F},
        {exp_xor, T, U, U}, {exp_xor, U, F, U}, {exp_xor, T, F, T}, {exp_xor, T, T, F}, {exp_xor, F, F, F},
        {exp_not, T, U, F}, {exp_not, F, U, T}, {exp_not, U, U, U},
    };
    for (const truth_case &c : cases) {
        SCOPED_TRACE(std::string(expression_operator_name(c.oper)) + " " + expression_value_name(c.a) + " " +
                     expression_value_name(c.b));
        EXPECT_EQ(evaluate(c.oper, c.a, c.b), c.result);
    }
}

TEST(monitor_expression, EvaluationTextAndStack)
{
    fixed_variable a("a", T), b("b", F), c("c", U);
    // With these old values a has gone from false to true while b has stayed false, which gives
    // the texts below one changed and one unchanged variable.
    a.old_value = F;
    b.old_value = F;
    // a AND NOT (b OR c): postfix a b c OR NOT AND.
    Monitor_expression expression;
    expression.add_operand(&a);
    expression.add_operand(&b);
    expression.add_operand(&c);
    expression.add_operator(exp_or);
    expression.add_operator(exp_not);
    expression.add_operator(exp_and);
    // All three operands are pushed before the first operator, so the depth needed is 3; OR then
    // brings it to 2, NOT keeps it there and AND leaves the single result.
    EXPECT_EQ(expression.stack_size(), 3);
    char text[512];
    // false OR unknown is unknown, NOT keeps it unknown, and true AND unknown is unknown too.
    EXPECT_EQ(expression.eval(text, text + sizeof text), exp_unknown);
    // Items appear in evaluation order, each after a blank. A changed variable shows its old and
    // new value, an unchanged one just its value, and an operator shows its result.
    EXPECT_STREQ(text, " a=false->true b=false c=unknown OR:unknown NOT:unknown AND:unknown");
    EXPECT_EQ(expression.last_eval, exp_unknown);

    char changes[256];
    expression.show_changes(changes, changes + sizeof changes);
    // Only a changed.
    EXPECT_STREQ(changes, "a=false->true");
    // Variables are gathered once each, sorted by name.
    const auto &variables = expression.collect_variables();
    // The size is asserted first, because the indexing below would be out of range on a shorter
    // list.
    ASSERT_EQ(variables.size(), 3u);
    EXPECT_EQ(variables[0], &a);
    EXPECT_EQ(variables[2], &c);
}

TEST(monitor_expression, EmptyAndMalformedAreUnknown)
{
    // With no operand there is no value to return, so the result is unknown rather than false.
    Monitor_expression empty;
    char text[64];
    EXPECT_EQ(empty.eval(text, text + sizeof text), exp_unknown);
    fixed_variable a("a", T);
    Monitor_expression lone_operator;
    lone_operator.add_operand(&a);
    lone_operator.add_operator(exp_and);  // one operand for a binary operator
    EXPECT_EQ(lone_operator.eval(text, text + sizeof text), exp_unknown);
    // A cut text buffer never overflows.
    Monitor_expression single;
    // The text " a=" already fills three of the four bytes, so the rest is cut and the terminator
    // sits in the last one. The value is unaffected by the cut.
    single.add_operand(&a);
    char small[4];
    EXPECT_EQ(single.eval(small, small + sizeof small), exp_true);
    EXPECT_EQ(small[3], '\0');
}

TEST(monitor_symbols, NodeReadsTheBoundObject)
{
    TF constant(exp_true);
    Monitor_symtab_node node;
    // A node with nothing bound still answers: its value is unknown and its definition is a
    // placeholder text, not null.
    EXPECT_EQ(node.boolean_value(), exp_unknown);
    EXPECT_STREQ(node.boolean_value_definition(), "[Unknown symtab boolean object for definition]");
    // Binding also writes the name into the object itself, as the check on constant.name shows.
    // From here the node's value and definition come from that object, which must therefore
    // outlive its use through the node.
    node.set("ALWAYS", &constant);
    EXPECT_EQ(node.boolean_value(), exp_true);
    EXPECT_EQ(constant.name, "ALWAYS");
    EXPECT_STREQ(node.boolean_value_definition(), "Constant");
}

}  // namespace
