// Monitor expressions applied to the local instances. A monitor that stays
// unknown never moves an instance: blocking follows only definite results,
// so a probe that has not answered yet neither stops nor frees a service.
#include "monitor_block.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "netif_monitor.h"
#include "qzmlib/bstring.h"
#include "service_state.h"

// Turns monitor values into blocks and stops of the local instances. A poll needs three steps in
// order: the variables take new values, check_resource_monitors() evaluates the expressions
// against them, and post_process_monitor_states() makes them the old values. In between, old and
// new differ just for the variables that changed, which is what the reports list. Block state,
// monitor values and message flag stay in the instance from poll to poll.
void pre_process_monitor_states()
{
    for (With_boolean_value *variable : config.local_monitor_expression_variables)
        variable->get_new_value();
}

// Must follow the evaluation: run earlier, it would make old and new equal and the J event would
// list no changes.
void post_process_monitor_states()
{
    for (With_boolean_value *variable : config.local_monitor_expression_variables)
        variable->old_value = variable->new_value;
}

expression_value_t update_expression_value(const char *service, Monitor_expression *expression, const char *type,
                                           expression_value_t old_value, save_string *holder)
{
    if (expression == nullptr)
        return old_value;
    // Head room in front of the text for the event's own words.
    static char area[99 + 2048];
    char *text = area + 99;
    expression_value_t value = expression->eval(text, text + 2048);
    // Done before the comparison below, so the holder follows every evaluation, even one with the
    // same result. A failed copy is only logged.
    if (holder != nullptr && holder->set(text) == nullptr)
        debug(0, "realloc failed for %s %s monitor expression info: %s", service, type, strerror(errno));
    if (value == old_value)
        return value;
    const char *old_name = expression_value_name(old_value), *new_name = expression_value_name(value);
    debug(0, "%s %s monitor %s->%s;%s", service, type, old_name, new_name, text);

    std::string head = std::string(service) + " " + type + " \"" + old_name + "->" + new_name + "\" \"";
    // eval() puts a space before each entry, so the leading one is dropped inside the quotes: "
    // x=true" becomes "x=true".
    std::string k_line = "K " + head + (text[0] == ' ' ? text + 1 : text) + "\"\n";
    debug(3, "Event %s", k_line.c_str());
    event_notify(k_line.c_str());

    char changes[2048];
    expression->show_changes(changes, changes + sizeof changes);
    std::string j_line = "J " + head + changes + "\"\n";
    debug(3, "Event %s", j_line.c_str());
    event_notify(j_line.c_str());
    debug(0, "Service %s %s monitor expression state change %s->%s because of monitor change(s) \"%s\"", service,
          type, old_name, new_name, changes);
    return value;
}

static void apply_monitors(st_instance *local)
{
    const char *name = local->service->name.c_str();
    if (local->run_monitor_exp != nullptr)
        local->run_monitor_value = update_expression_value(name, local->run_monitor_exp, "run",
                                                           local->run_monitor_value, local->run_monitor_string_p);
    else
        local->run_monitor_value = exp_true;
    local->start_monitor_value = update_expression_value(name, local->start_monitor_exp, "start",
                                                         local->start_monitor_value, local->start_monitor_string_p);

    // A missing expression counts as unknown here, although run_monitor_value holds true for it.
    // An instance with neither expression thus matches no branch below and keeps its block state.
    expression_value_t run = local->run_monitor_exp ? local->run_monitor_value : exp_unknown;
    expression_value_t start = local->start_monitor_exp ? local->start_monitor_value : exp_unknown;
    monitor_block_states was = local->monitor_block_state, now = was;
    // A false RUN outranks a false START. Unblocking needs a definite result from each expression
    // present: RUN true with START unknown leaves the state as it was.
    if (run == exp_false)
        now = mb_run_blocked;
    else if (start == exp_false)
        now = mb_start_blocked;
    else if ((local->run_monitor_exp == nullptr || run != exp_unknown) &&
             (local->start_monitor_exp == nullptr || start != exp_unknown) && (run == exp_true || start == exp_true))
        now = mb_unblocked;
    bool changed = now != was;
    if (changed) {
        make_log(LOG_NOTICE, "Service %s block state change: %s -> %s", name, monitor_block_state_name(was),
                 monitor_block_state_name(now));
        local->monitor_block_state = now;
    }
    if (now == mb_unblocked) {
        local->set_monitor_blocked(false);
        local->message_flag &= ~st_instance::no_servers;
        return;
    }
    if (now != mb_run_blocked && now != mb_start_blocked)
        return;
    // Repeated at each evaluation, not just on a change, so an instance left running for want of a
    // backup is stopped once one becomes runnable.
    local->set_monitor_blocked(true);
    if (local->status.state() == running) {
        // A failed RUN monitor stops the service even without a backup; a failed START monitor
        // only when another instance is runnable.
        if (now == mb_run_blocked || local->backups_available() > 0) {
            service_script_runner(local, stop_script, 0);
        } else if (!(local->message_flag & st_instance::no_servers)) {
            make_log(LOG_NOTICE, "No alternative servers available for service %s, not stopping it", name);
            // Limits the message to once until the monitors unblock the instance.
            local->message_flag |= st_instance::no_servers;
        }
    } else if (changed) {
        debug(0, "Service %s is %s, taking no action", name, local->status.state_name());
    }
}

void check_resource_monitors()
{
    check_tagged_network_interfaces();
    if (config_update_lock_held())
        return;
    if (config.machine == nullptr)
        return;
    for (st_instance *local : config.machine->instances)
        apply_monitors(local);
}
