// The fan-out of one procedure over the connection list and its reports.
// Each node's outcome is kept on its connection (call_errno and error
// text), which the report reads afterwards; so a report follows the
// fan-out of the same operation.
#include "lunward/rpc/fanout.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>

#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/json_string.h"

namespace {

// Saved selection of lunward_backup_local_and_remote_rpc_settings.
bool_t local_only_save = FALSE;
// There is one slot for the whole process: a second backup before the restore replaces the first,
// so the two calls cannot be nested.
bool_t remote_only_save = FALSE;

std::string this_host_name()
{
    char host[256];
    if (gethostname(host, sizeof host) != 0)
        return "localhost";
    // gethostname need not terminate a name that it had to cut.
    host[sizeof host - 1] = '\0';
    return host;
}

// Runs the stub on one connection and leaves the outcome there for the later report. The
// report_errors flag covers only the console lines about a failed call; a warning inside a reply
// is shown regardless. With replay the node's log text is also written to this host's log. A
// non-null reply is the caller's to free, even when its return code is not 0.
lunward_rpc_returned_data_t *call(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request,
                                  lunward_rpc_stub_t stub, bool report_errors, bool replay)
{
    if (connection == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%sRPC LUNWARD connection is down%s\n", LUNWARD_RED, LUNWARD_RESET);
        if (report_errors)
            flog(FLOG_STDERR, "\nServer is down (no connections)!\n");
        return nullptr;
    }
    // Such a record comes from a failed connect. Its code and error text are left as they are, so
    // the report can still name the original cause.
    if (connection->clnt_handle == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%sRPC LUNWARD server is down!%s\n", LUNWARD_RED, LUNWARD_RESET);
        if (report_errors)
            flog(FLOG_STDERR, "\nServer is down: %s\n",
                 connection->RPC_connection_error != nullptr ? connection->RPC_connection_error
                                                             : lunward_rpc_connection_get_hostname(connection));
        return nullptr;
    }
    lunward_rpc_returned_data_t *reply = stub(request, connection->clnt_handle);
    if (reply != nullptr) {
        std::string host = this_host_name();
        // Replaces the code of the previous call, so a report shows only the latest operation.
        connection->call_errno = reply->return_code;
        if (reply->return_code != 0)
            flog(FLOG_DEBUG, "%sRPC call returned code %d - %s%s\n", LUNWARD_RED, reply->return_code,
                 lunward_strerror(reply->return_code), LUNWARD_RESET);
        else
            flog(FLOG_DEBUG, "%sRPC call returned code 0 - OK.%s\n", LUNWARD_GREEN, LUNWARD_RESET);
        // Set from the connection, because local here means local to the caller and not to the
        // server that filled the reply.
        reply->is_local = connection->is_localhost;
        if (reply->warning_message != nullptr && reply->warning_message[0] != '\0')
            flog(FLOG_STDERR, "%s: %s\n", lunward_rpc_connection_get_hostname(connection), reply->warning_message);
        if (replay && reply->log_message != nullptr)
            lunward_log_buffer_write_multiline(reply->log_message,
                                               reply->local_hostname != nullptr ? reply->local_hostname : "",
                                               host.c_str());
    } else {
        // Comes first, because the lines below read the error text and the code kept on the
        // connection.
        lunward_rpc_connection_set_error(connection, lunward_rpc_connection_get_hostname(connection));
        char *text = clnt_sperror(connection->clnt_handle, connection->hostname ? connection->hostname : "unknown");
        flog(FLOG_WRITE | FLOG_DEBUG, "%s failed '%s'%s\n", LUNWARD_RED, text != nullptr ? text : "unknown",
             LUNWARD_RESET);
        // A connection that breaks during a call is named on the console as
        // one that failed at connect is; a refusal is no server down.
        if (report_errors) {
            const char *why = connection->RPC_connection_error != nullptr
                                  ? connection->RPC_connection_error
                                  : lunward_rpc_connection_get_hostname(connection);
            if (connection->call_errno == LUNWARD_ERR_CALL_REFUSED)
                flog(FLOG_STDERR, "\nServer refused the caller: %s\n", why);
            else
                flog(FLOG_STDERR, "\nServer is down: %s\n", why);
        }
    }
    return reply;
}

// A reply for a node that could not be called: the local identity, the code
// and the called node's name.
lunward_rpc_returned_data_t *placeholder(const char *host, int code)
{
    lunward_rpc_returned_data_t *reply = lunward_malloc_rpc_returned_data(B_TRUE, B_FALSE);
    if (reply != nullptr) {
        reply->return_code = code;
        // The new reply already carries this host's name, which has to be released before the
        // called node's name takes its place.
        free(reply->local_hostname);
        reply->local_hostname = lunward_strdup(host != nullptr ? host : "");
    }
    return reply;
}

// Appends a duplicate, so the caller still owns and frees the reply it passed. A null list means
// that the caller wants no replies. The index moves on only when a copy was made: if the second of
// three copies fails, the stored ones are numbered 0 and 1.
void keep_copy(lunward_rpc_returned_data_list_t **replies, int *index, const lunward_rpc_returned_data_t *reply)
{
    if (replies == nullptr || reply == nullptr)
        return;
    lunward_rpc_returned_data_t *copy = lunward_dup_returned_data(reply);
    if (copy != nullptr)
        lunward_append_rpc_returned_data_entry(replies, copy, (*index)++);
}

// Calls one node of a fan-out and keeps its reply; returns the created GUID
// text of the reply (for create-lu and import-lu), "unknown" without one.
std::string call_and_keep(rpc_connections_t *c, lunward_rpc_outbound_data_t *request, lunward_rpc_stub_t stub,
                          bool report_errors, lunward_rpc_returned_data_list_t **replies, int *index)
{
    std::string guid = "unknown";
    lunward_rpc_returned_data_t *reply = call(c, request, stub, report_errors, true);
    if (reply != nullptr) {
        // The copy and the GUID text are both taken before the reply is freed, as they would
        // otherwise point into released memory.
        keep_copy(replies, index, reply);
        if (reply->created_guid != nullptr && reply->created_guid[0] != '\0')
            guid = reply->created_guid;
        lunward_rpc_returned_data_t_free(reply);
    } else {
        // A node that gave no reply still gets an entry, so the caller's list also shows the
        // failed calls. This one was built here and not decoded by XDR, hence the different free
        // function below.
        lunward_rpc_returned_data_t *made = placeholder(c->hostname, LUNWARD_ERR_CALL_FAILED);
        keep_copy(replies, index, made);
        lunward_free_rpc_returned_data(made);
    }
    return guid;
}

// With neither flag set both sides are selected, and so they are with both set. With local_only
// alone, this gives true and remote_selected gives false; remote_only alone is the reverse.
bool local_selected(const options_list_t &o) { return o.local_only || !o.remote_only; }
bool remote_selected(const options_list_t &o) { return o.remote_only || !o.local_only; }

}  // namespace

// Also replays the node's log text into this host's log. The reply is released with
// lunward_rpc_returned_data_t_free; on null the connection, if there is one, holds the reason.
lunward_rpc_returned_data_t *lunward_rpc_call(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request,
                                              lunward_rpc_stub_t stub, boolean_t report_errors)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_returned_data_t *reply = call(connection, request, stub, report_errors, true);
    LUNWARD_TRACE_EXIT();
    return reply;
}

// Prints no failure on the console and does not replay the node's log. The outcome is still stored
// on the connection, and a warning in the reply is still shown.
lunward_rpc_returned_data_t *lunward_rpc_call_quiet(rpc_connections_t *connection,
                                                    lunward_rpc_outbound_data_t *request, lunward_rpc_stub_t stub)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_returned_data_t *reply = call(connection, request, stub, false, false);
    LUNWARD_TRACE_EXIT();
    return reply;
}

void lunward_rpc_returned_data_t_free(lunward_rpc_returned_data_t *reply)
{
    // xdr_free walks the reply with its XDR routine and releases what its pointers lead to, not
    // the top structure itself. The null test lets callers pass on the result of a failed call.
    if (reply != nullptr)
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_returned_data_t), reinterpret_cast<char *>(reply));
}

// Works through the nodes one at a time, this host first and then the others in list order; a
// failing node does not stop the rest. The return value is 0 whatever the nodes answered, so
// callers get the outcome from the connections, the replies or the report that follows.
int lunward_perform_rpc_call_on_all_cluster_nodes(lunward_handle_t *handle, lunward_rpc_outbound_data_t *request,
                                                   const char *call_name, lunward_rpc_stub_t stub,
                                                   lunward_rpc_returned_data_list_t **replies,
                                                   boolean_t report_errors)
{
    LUNWARD_TRACE_ENTRY();
    const options_list_t &options = request->options_list;
    // In JSON mode stray error lines are held back; the report prints the errors as members
    // instead.
    bool report = report_errors && !options.json_output;
    int index = 0;
    // Only the nodes called here take part in the delete-lu rule below.
    std::set<rpc_connections_t *> called;

    if (local_selected(options)) {
        rpc_connections_t *local = nullptr;
        for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next)
            if (c->is_localhost) {
                local = c;
                break;
            }
        // This host has no entry, so one without a client is added to give the report something to
        // show for it. Its local mark keeps the remote loop below from calling it, and later
        // fan-outs find it as the local entry.
        if (local == nullptr) {
            rpc_connections_t *made = lunward_rpc_connection_malloc_structure(
                nullptr, "127.0.0.1",
                {static_cast<time_t>(request->rpc_timeout.seconds),
                 static_cast<suseconds_t>(request->rpc_timeout.useconds)},
                2);
            if (made != nullptr) {
                made->is_localhost = B_TRUE;
                made->call_errno = LUNWARD_ERR_CALL_FAILED;
                made->RPC_connection_error = strdup("unable to connect locally");
                lunward_rpc_connection_append(&handle->rpc_connections, made);
            }
        } else if (local->skip_this_connection) {
            flog(FLOG_DEBUG, "NOT performing call locally (SKIP is set) - called by [%s]\n", call_name);
        } else {
            flog(FLOG_DEBUG, "performing call locally - called by [%s]\n", call_name);
            // Skipped connections stay out of this set, because their code belongs to some earlier
            // call and must not count in the delete rule.
            called.insert(local);
            std::string guid = call_and_keep(local, request, stub, report, replies, &index);
            // The remote loop sends this same request, so storing the GUID here makes the other
            // nodes use the identifier that this host's reply gave. This is why the local call has
            // to come first.
            if (request->command_enum == cmd_create_lu || request->command_enum == cmd_import_lu) {
                // The request owns this string, so the old one is freed and a heap copy takes its
                // place.
                free(request->lu_name);
                request->lu_name = strdup(guid.c_str());
            }
        }
    } else {
        flog(FLOG_DEBUG, "%s: local RPC call is disabled.\n", "lunward_perform_rpc_call_on_all_cluster_nodes");
    }

    if (remote_selected(options)) {
        flog(FLOG_DEBUG, "performing call remotely - called by [%s]\n", call_name);
        for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next) {
            // The local side was settled above, whether it was called, skipped or not selected.
            if (c->is_localhost)
                continue;
            if (c->skip_this_connection) {
                flog(FLOG_DEBUG, "NOT performing this call remotely (SKIP is set) - called by [%s]\n", call_name);
                continue;
            }
            called.insert(c);
            // The returned GUID is dropped, as only the local reply may set the name in the
            // request.
            call_and_keep(c, request, stub, report, replies, &index);
        }
    } else {
        flog(FLOG_DEBUG, "%s: remote RPC call is disabled.\n", "lunward_perform_rpc_call_on_all_cluster_nodes");
    }

    // An LU deleted on one node and unknown (ENODEV) on the others is gone
    // everywhere: those nodes succeeded too.
    if (request->command_enum == cmd_delete_lu) {
        // Needs all calls finished, since the node that did delete the LU may come after one that
        // answered ENODEV. Codes 0, ENODEV, 5 become 0, 0, 5; if no node answered 0, every ENODEV
        // stays an error.
        bool deleted = false;
        for (rpc_connections_t *c : called)
            deleted = deleted || c->call_errno == 0;
        if (deleted)
            for (rpc_connections_t *c : called)
                if (c->call_errno == ENODEV)
                    c->call_errno = 0;
    }
    LUNWARD_TRACE_EXIT();
    return 0;
}

// Expands the format once and prints that text for the nodes that succeeded. The highest code
// among the selected nodes is returned, so 0, 5 and 19 give 19. It makes no calls and only reads
// what the last fan-out left on the connections.
int lunward_report_call_results_on_cluster_nodes(lunward_handle_t *handle, const char *fmt, ...)
{
    LUNWARD_TRACE_ENTRY();
    va_list ap;
    va_start(ap, fmt);
    char *message = nullptr;
    int length = vasprintf(&message, fmt, ap);
    va_end(ap);
    // After a failure the content of the message pointer is undefined, so it is neither printed
    // nor freed.
    if (length < 0) {
        perror("lunward_report_call_results_on_cluster_nodes");
        LUNWARD_TRACE_EXIT();
        return ENOMEM;
    }
    const options_list_t &options = handle->lunward_rpc_outbound_data->options_list;
    bool json = options.json_output;
    bool local = local_selected(options), remote = remote_selected(options);
    int highest = 0;
    bool written = false;
    if (json)
        printf("{\n");
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next) {
        // The same selection as in the fan-out: with both sides chosen every connection is
        // reported, else only those of the chosen side.
        bool reported = (local && remote) || (c->is_localhost ? local : remote);
        if (!reported)
            continue;
        // Done before anything is printed, so silent operations still return the right code.
        if (c->call_errno > highest)
            highest = c->call_errno;
        const char *host = lunward_rpc_connection_get_hostname(c);
        if (json) {
            // The comma goes in front of every object but the first, so that the last one is not
            // followed by one.
            if (written)
                printf(",\n");
            printf("    \"%s\": {\n", lunward_json_escape(host).c_str());
            printf("        \"Code\":    \"%d\",\n", c->call_errno);
            // A connection error is shown in preference to the code. All three branches print the
            // same members, with empty strings for those that do not apply.
            if (c->RPC_connection_error != nullptr) {
                printf("        \"Result\":  \"\",\n        \"Warning\": \"\",\n");
                printf("        \"Error\":   \"Connection failed [%s]\"\n",
                       lunward_json_escape(c->RPC_connection_error).c_str());
            } else if (c->call_errno != 0) {
                printf("        \"Result\":  \"\",\n        \"Warning\": \"\",\n");
                printf("        \"Error\":   \"%s\"\n", lunward_json_escape(lunward_strerror(c->call_errno)).c_str());
            } else {
                printf("        \"Result\":  \"%s\",\n", lunward_json_escape(message).c_str());
                printf("        \"Warning\": \"\",\n        \"Error\":   \"\"\n");
            }
            printf("    }");
            written = true;
        } else if (!options.silent_operations) {
            flog(FLOG_STDOUT, "%s:\n", host);
            if (c->RPC_connection_error != nullptr)
                flog(FLOG_STDOUT, "  Connection failed [%s]\n", c->RPC_connection_error);
            else if (c->call_errno != 0)
                flog(FLOG_STDOUT, "  Failed code %d - %s\n", c->call_errno, lunward_strerror(c->call_errno));
            else
                flog(FLOG_STDOUT, "  %s\n", message);
            flog(FLOG_STDOUT, "\n");
        }
    }
    // Ends the line of the last object; with no node selected the output is just an opening and a
    // closing brace.
    if (json)
        printf("%s}\n", written ? "\n" : "");
    fflush(stdout);
    free(message);
    LUNWARD_TRACE_EXIT();
    return highest;
}

// Calls the selected nodes in turn and hands each good reply to the print callback at once, so
// nothing is collected first. In JSON mode this function writes the frame around the nodes and the
// callback writes what is inside. A node that fails is noted in the output, and the loop goes on
// with the next.
int lunward_list_iterator(lunward_handle_t *handle, const char *list_name, lunward_rpc_stub_t stub,
                          lunward_print_fn print)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    const options_list_t &o = request->options_list;
    bool json = o.json_output;
    bool block = o.json_output_is_part_of_block;
    // False only for legacy output without json_nodes; the callback's output then stands without
    // an object named after the node.
    bool node_objects = !(o.legacy_output && !o.json_nodes);
    int level = handle->tab_count;
    // Reads the level by reference, so it follows every change below. Level 2 gives 8 columns; the
    // "%*.s" formats print only that padding, as their precision is zero.
    auto indent = [&level]() { return level * 4; };

    // As part of a block, the outer braces are the caller's. Each level opened here is closed
    // again after the loop under the same conditions.
    if (json && !block) {
        printf("%*.s{\n", indent(), "");
        level++;
        if (o.extended_info) {
            printf("%*.s\"nodes\": {\n", indent(), "");
            level++;
        }
    }
    rpc_connections_t *unconnected = nullptr;
    int pending = 0;
    bool have_pending = false;
    int printed_result = 0;
    bool first = true;
    // A node that gives no list is an object of its own with its error in
    // JSON; in text the listing says it.
    auto json_error = [&](rpc_connections_t *c, const std::string &error) {
        // The same condition as node_objects: without named objects there is no place for a node's
        // error.
        if (!(o.json_nodes || !o.legacy_output))
            return;
        // Shares its flag with the successful listings, so the commas stay right when errors and
        // lists alternate.
        if (!first)
            printf(",\n");
        first = false;
        // Inside a block each node is wrapped in an unnamed object of its own, just as the good
        // listings are.
        if (block) {
            printf("%*.s{\n", indent(), "");
            level++;
        }
        printf("%*.s\"%s\": {\n", indent(), "", lunward_json_escape(lunward_rpc_connection_get_hostname(c)).c_str());
        level++;
        printf("%*.s\"Error\": \"%s\"\n", indent(), "", lunward_json_escape(error.c_str()).c_str());
        level--;
        printf("%*.s}", indent(), "");
        if (block) {
            printf("\n");
            level--;
            printf("%*.s}", indent(), "");
        }
    };
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next) {
        // Legacy output lists this host only; the other nodes need both the newer format and the
        // remote selection.
        bool take = c->is_localhost ? local_selected(o) : (!o.legacy_output && remote_selected(o));
        if (!take)
            continue;
        if (c->clnt_handle == nullptr) {
            const char *why = c->RPC_connection_error ? c->RPC_connection_error : "";
            flog(FLOG_WRITE | FLOG_DEBUG, "list-iterator: connection is NULL for node '%s', skipping. %s\n",
                 lunward_rpc_connection_get_hostname(c), why);
            // Left out of the listing: said, so that a short list is not
            // taken for the cluster's whole state.
            if (json)
                json_error(c, std::string("Unable to contact remote node: ") + why);
            else if (!o.no_logging)
                flog(FLOG_STDERR, "%s: skipped, its server is down: %s\n", lunward_rpc_connection_get_hostname(c),
                     why[0] != '\0' ? why : lunward_strerror(c->call_errno));
            // Only the last such node is remembered, and its code decides the return value.
            unconnected = c;
            continue;
        }
        // Console errors are turned off for JSON, where json_error puts them into the document
        // instead.
        lunward_rpc_returned_data_t *reply = call(c, request, stub, !json, true);
        if (reply == nullptr || reply->return_code != 0) {
            // A server that refused the caller answered: its refusal is the
            // code, as for a change, not a node that could not be reached.
            bool refused = reply == nullptr && c->call_errno == LUNWARD_ERR_CALL_REFUSED;
            // A reply gives its own code, a refusal keeps the refusal code, and no answer at all
            // becomes 4. A later failing node replaces the value of an earlier one.
            pending = reply != nullptr ? reply->return_code : refused ? LUNWARD_ERR_CALL_REFUSED : 4;
            have_pending = true;
            if (!json) {
                if (reply != nullptr || refused)
                    printf("Error retrieving %s information from %s - %s\n", list_name,
                           lunward_rpc_connection_get_hostname(c), lunward_strerror(pending));
                else
                    printf("Error contacting remote-node %s\n", lunward_rpc_connection_get_hostname(c));
            } else if (refused) {
                json_error(c, "Remote node refused the caller: " + std::to_string(pending) + " - " +
                                  lunward_strerror(pending));
            } else if (reply != nullptr) {
                json_error(c, "Remote node returned non zero exit code: " + std::to_string(pending) + " - " +
                                  lunward_strerror(pending));
            } else {
                json_error(c, "Unable to contact remote node");
            }
            // May be null here, which the function accepts.
            lunward_rpc_returned_data_t_free(reply);
            continue;
        }
        if (json) {
            if (!first)
                printf(",\n");
            first = false;
            if (block) {
                printf("%*.s{\n", indent(), "");
                level++;
            }
            if (node_objects) {
                printf("%*.s\"%s\": {\n", indent(), "",
                       lunward_json_escape(reply->local_hostname).c_str());
                level++;
            }
        }
        // Sends out the frame printed so far, so that it stays ahead of anything the callback
        // writes past this buffer.
        fflush(stdout);
        // Gets the current level as its starting indentation. With several nodes only the last
        // callback's result is kept.
        printed_result = print(handle, reply, nullptr, level, B_FALSE);
        if (json) {
            if (node_objects) {
                level--;
                printf("%*.s}", indent(), "");
            }
            if (block) {
                printf("\n");
                level--;
                printf("%*.s}", indent(), "");
                // With named objects the line stays open for a comma, and the newline comes after
                // the loop; without them it has to be printed here.
                if (!node_objects)
                    printf("\n");
            }
        }
        lunward_rpc_returned_data_t_free(reply);
    }
    if (json) {
        // Ends the line that the last node's closing brace left open.
        if (node_objects)
            printf("\n");
        // Closes the frame in the reverse order of its opening, lowering the level before each
        // brace so that it lines up with its opener.
        if (!block) {
            if (o.extended_info) {
                level--;
                printf("%*.s}\n", indent(), "");
            }
            level--;
            printf("%*.s}\n", indent(), "");
        }
    }
    fflush(stdout);
    // A node without a connection outranks a failed call, and that outranks the callback's result.
    // If one node answered 19 and the others were listed well, the result is 19.
    int result = unconnected != nullptr ? unconnected->call_errno : have_pending ? pending : printed_result;
    LUNWARD_TRACE_EXIT();
    return result;
}

// Goes by the ALUA mark on the connections, so the pair has to be bound to the list beforehand.
// The local_only and remote_only options play no part here; only ALUA_remote_only can leave this
// host out. It returns 0 in every case, with the outcomes in the replies and on the connections.
int lunward_perform_add_view_on_alua_nodes(lunward_handle_t *handle, lunward_rpc_outbound_data_t *request,
                                           const char *call_name, lunward_rpc_stub_t stub,
                                           lunward_rpc_returned_data_list_t **replies)
{
    LUNWARD_TRACE_ENTRY();
    int index = 0;
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next) {
        const char *host = lunward_rpc_connection_get_hostname(c);
        flog(FLOG_WRITE | FLOG_DEBUG, "%s: checking %s is alua node: %s (is local = %s)", call_name, host,
             c->is_alua_node ? "yes" : "no", c->is_localhost ? "true" : "false");
        if (!c->is_alua_node)
            continue;
        if (request->options_list.ALUA_remote_only && c->is_localhost) {
            flog(FLOG_DEBUG, "lunward_perform_add_view_on_alua_nodes - remote only and %s is local host - skipping\n",
                 host);
            continue;
        }
        flog(FLOG_WRITE | FLOG_DEBUG, "%s: node %s identified as ALUA node - attempting RPC call (add view).",
             call_name, host);
        // Failures stay off the console; the caller learns of them from the warning in the
        // placeholder below.
        lunward_rpc_returned_data_t *reply = call(c, request, stub, false, true);
        if (reply != nullptr) {
            keep_copy(replies, &index, reply);
            lunward_rpc_returned_data_t_free(reply);
        } else if (replies != nullptr) {
            // The code differs from that of the general fan-out, which marks its placeholders with
            // LUNWARD_ERR_CALL_FAILED.
            lunward_rpc_returned_data_t *made = placeholder(host, LUNWARD_ERR_RPCBIND_FAILED);
            if (made != nullptr) {
                char *warning = nullptr;
                // The text is attached only when asprintf succeeded, as the pointer is not usable
                // otherwise. From then on it belongs to the placeholder.
                if (asprintf(&warning, "%s: call to %s - connection failed.", "add-view", host) >= 0)
                    made->warning_message = warning;
            }
            // The list gets its own duplicate, so the placeholder can be freed right after.
            keep_copy(replies, &index, made);
            lunward_free_rpc_returned_data(made);
        }
    }
    LUNWARD_TRACE_EXIT();
    return 0;
}

// Call this before changing the two flags for a while; the values go into the process-wide slot
// and not onto the handle.
void lunward_backup_local_and_remote_rpc_settings(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    local_only_save = handle->lunward_rpc_outbound_data->options_list.local_only;
    remote_only_save = handle->lunward_rpc_outbound_data->options_list.remote_only;
    LUNWARD_TRACE_EXIT();
}

// Puts back both flags as last saved and leaves the slot unchanged, so it may be repeated. Without
// an earlier backup both become FALSE, which selects this host and the remote nodes.
void lunward_restore_local_and_remote_rpc_settings(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    handle->lunward_rpc_outbound_data->options_list.local_only = local_only_save;
    handle->lunward_rpc_outbound_data->options_list.remote_only = remote_only_save;
    LUNWARD_TRACE_EXIT();
}
