// The per-poll monitor pass: the variables of the local expressions take
// their new values, every local instance's RUN and START expressions are
// evaluated, instances are blocked or unblocked by the results (and stopped
// when a monitor fails while they run), and every change is reported as
// K and J events.
#pragma once

#include "model.h"

// Every variable of the local list takes its new value.
void pre_process_monitor_states();
// The tagged interfaces' changes, then (unless the update lock is held) the
// evaluation and blocking of every local instance.
void check_resource_monitors();
// Every variable of the local list keeps its new value as old.
void post_process_monitor_states();

// One evaluation of expression E (type word "run" or "start") of service S,
// with its reports when the value changed from `old_value`; the text of the
// evaluation is kept in `holder`. Without an expression returns old_value.
expression_value_t update_expression_value(const char *service, Monitor_expression *expression, const char *type,
                                           expression_value_t old_value, save_string *holder);
