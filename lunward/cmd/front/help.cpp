// Help on standard output: the option summary (-h), one page per help topic
// (--help-<topic>) and the short COMSTAR overview (-H).  No program parses
// these pages; the option rows of the summary keep their fixed columns.
#include "lunward/cmd/front/front_end.h"

#include <cstdio>
#include <cstring>

// These stay macros that expand to string literals because globals_block pastes them between its
// own literals at compile time; a const char pointer could not be joined that way. The sequence is
// the ANSI escape for bold, and text stays bold until PLAIN is printed.
#define BOLD "\033[1m"
// The ANSI reset: it clears all text attributes, not just bold. Each heading that prints BOLD has
// to print this before its newline, or the lines below it come out bold too.
#define PLAIN "\033[0m"

// Topic names without the leading "--", ended by a null pointer that lunward_show_summary relies
// on to stop its loop. The array order is the order of the topic rows in the summary. Each name
// starts with "help-", which topic_row_description skips by length, and needs an entry with
// exactly the same spelling in pages; otherwise the summary offers a topic for which
// lunward_subtopic_help returns false.
const char *const lunward_help_topics[] = {
    "help-rpc-timeout",      "help-alua",           "help-backup",          "help-remove",
    "help-restore",          "help-update",         "help-backup-globals",  "help-destroy-globals",
    "help-check-sync",       "help-create-globals", "help-restore-globals", "help-request-alua-sync",
    "help-request-alua-unsync", "help-push-alua-sync", "help-logging",      "help-add-hg-member",
    "help-add-tg-member",    "help-add-view",       "help-create-hg",       "help-create-lu",
    "help-create-tg",        "help-delete-hg",      "help-delete-lu",       "help-delete-tg",
    "help-import-lu",        "help-list-hg",        "help-list-lu",         "help-list-target",
    "help-list-tg",          "help-list-view",      "help-list-state",      "help-modify-lu",
    "help-online-lu",        "help-offline-lu",     "help-online-target",   "help-offline-target",
    "help-remove-hg-member", "help-remove-tg-member", "help-remove-view",   "help-create-target",
    "help-modify-target",    "help-delete-target",  "help-create-tpg",      "help-list-tpg",
    "help-delete-tpg",       "help-create-initiator", "help-modify-initiator", "help-list-initiator",
    "help-delete-initiator", "help-modify-defaults", "help-list-defaults",  nullptr,
};

namespace {

// One row of the option list. The strings go to printf-style calls unchecked, so an option without
// an argument holds an empty string there and not a null pointer.
struct option_row {
    // Printed after a single dash. The letter 'w' is also tested in lunward_show_summary, which
    // adds two extra lines below that row.
    char letter;
    const char *long_name;
    const char *argument;
    // This text is itself the format string of an snprintf call, so a literal percent sign has to
    // be written as %%, and the one conversion allowed must take an int. The expanded text is cut
    // at 255 characters.
    const char *description;  // may hold one %d
    // Rows without %d still pass this value; C ignores surplus arguments, so the 0 they hold never
    // shows. In the -t row the 0 is real and prints as "default 0 seconds".
    int value;                // printed into the description when it has %d
};

// Rows are printed in this order: by letter, with the lower-case form before the upper-case one.
// The numbers are display text and set nothing here, so a changed default has to be changed here
// as well. Some are repeated in the pages: the 30 tries and 1 second of -A and -S appear in the
// help-remove text, and the 500000 of -u in help-rpc-timeout.
const option_row summary_options[] = {
    {'a', "--alt-mapping-dir", "<dir>", "set alternate path to where .mapping directory should be saved", 0},
    {'A', "--remove-tries", "<tries>", "set maximum number of attempts when removing views (default %d)", 30},
    {'b', "--backup-pool", "<pool>", "perform a backup of the pool <pool> when a adding or removing a view", 0},
    {'c', "--thread-count", "<count>", "number of threads to use when importing views (restore command)", 0},
    {'C', "--camel-case", "", "use camel case in JSON output names", 0},
    {'d', "--debug", "", "turn debugging on, -dd for function call trace inclusion", 0},
    {'E', "--rpc-reduced-expire", "<seconds>",
     "when rpc-reduced-timeout is in affect, after <seconds> value is reset back to default of %d seconds", 300},
    {'f', "--force-view-removal", "", "force delete of views even if in ALUA mode", 0},
    {'g', "--legacy-output", "", "stmfadm/itadm legacy output style", 0},
    {'h', "--help", "", "show option summary", 0},
    {'H', "--help-comstar", "", "brief overview of COMSTAR", 0},
    {'j', "--json-output", "", "list output in json format (list-target, list-hg etc.)", 0},
    {'k', "--keep-views", "", "keep views when unloading logical units", 0},
    {'l', "--local-only", "", "perform operations only on local node", 0},
    {'L', "--legacy-output", "", "stmfadm/itadm legacy output style", 0},
    {'n', "--rsync-node", "", "remote node to rsync to", 0},
    {'N', "--json-nodes", "", "include node names in JSON output when (in legacy or single node mode)", 0},
    {'o', "--offline-target-auto", "", "offline and online target when adding/removing that target to a target group",
     0},
    {'Q', "--no-logging", "", "do not write any data to the log files", 0},
    {'r', "--remote-only", "", "perform operations only on remote node", 0},
    {'R', "--report-all-errors", "",
     "report errors that would normally be ignored - such as re-adding a member to a group", 0},
    {'s', "--stmfadm-output", "", "list-target output in stmfadm style, not itadm style (default)", 0},
    {'S', "--sleep-time", "<secs>", "sleep time between view remove retries, (default %d second)", 1},
    {'t', "--rpc-timeout-sec", "<seconds>", "RPC timeout in seconds (default %d seconds)", 0},
    {'T', "--rpc-reduced-timeout", "<useconds>",
     "if RPC timeout detected, reduce timeout val to this amount in useconds (default %d usec)", 5000},
    {'u', "--rpc-timeout-usec", "<useconds>", "RPC timeout in useconds (default %d useconds)", 500000},
    {'v', "--version", "", "show version information", 0},
    {'V', "--version-rpc-server", "", "connect to and show version information for RPC server", 0},
    {'w', "--write-config", "", "save command line arguments to config file to make new defaults for:", 0},
    {'x', "--extended-info", "", "additional info where possible for JSON output", 0},
    {'z', "--zap-config", "", "remove the saved config file created using the -w option", 0},
};

// One row of the list of lunward's own sub-commands. Unlike option_row, the description is plain
// data printed through %s, so a percent sign in it needs no escape.
struct tool_row {
    const char *word;
    const char *argument;
    // An empty string means there is no description and also drops the "- " before it. It must not
    // be null, since its first character is read without a check.
    const char *description;
};

// The columns are 20 characters for the word and 14 for the argument. The longest word,
// request-alua-unsync, has 19 characters, so one more still fits. The check-sync row puts its long
// option list in the argument field and leaves the description empty; the width is a minimum, so
// the list is printed whole and runs past the column.
const tool_row tool_commands[] = {
    {"alua-disable", "", "disable ALUA in the cluster"},
    {"alua-enable", "", "enable ALUA in the cluster (this node is master)"},
    {"alua-state", "", "show current state of ALUA configuration in cluster"},
    {"backup", "<zpool>", "backup views for given zpool"},
    {"backup-remove", "<zpool>", "backup then remove views for given zpool"},
    {"backup-globals", "", "backup and sync globals across cluster"},
    {"create-globals", "", "discard current and restore globals from backup"},
    {"dump", "", "display current STMF status"},
    {"destroy-globals", "", "remove globals from STMF memory framework"},
    {"get-lu", "<zpool/zvol>", "list all logical units associated with <zpool/zvol>"},
    {"get-zvol", "<lu-name>", "list the zvol that is associated with <lu-name>"},
    {"list-all [-v]", "<zpool>", "print the current STMF memory framework in JSON format"},
    {"remove", "<zpool>", "remove the views associated with <zpool>"},
    {"request-alua-sync", "", "request other node syncs it's ALUA views"},
    {"request-alua-unsync", "", "request other node to unsync it's ALUA views"},
    {"restore", "<zpool>", "restore views for <zpool>"},
    {"restore-globals", "", "restore globals from last previous backup"},
    {"rsync", "<file>", "rsync file to all other cluster nodes"},
    {"test-rpc", "<host>", "connect/disconnect RPC test to <host>"},
    {"update", "<zpool/zvol>", "backup views for <zpool/zvol>"},
    {"check-sync",
     "[-L,--local-for-merge-resolve] [-m,--merge-sync] [-R,--remote-for-merge-resolve] [-s,--send-pgw-events]", ""},
};

// One element is one printed line, though longer ones are built from two adjacent literals. The
// space that ends the first part keeps the options apart, and a comma left out between two
// elements would silently join two commands into one line. The loop covers the whole array, so no
// null pointer may be added as an end mark. The pages table carries its own syntax strings, so a
// change of options has to be made in both places.
const char *const itadm_syntax[] = {
    "create-target [-a radius|chap|none|default] [-s <chap-secret> | -S <chap-secret-file>] [-u <chap-user>] "
    "[-n <target-node-name>] [-l <alias>] [-t <tpg-name>[,<tpg-name>]...]",
    "modify-target [-a radius|chap|none|default] [-s <chap-secret> | -S <chap-secret-file>] [-u <chap-user>] "
    "[-n <new-target-node-name>] [-l <alias>] [-t <tpg-name>[,<tpg-name>]...] <target-node-name>",
    "delete-target [-f] <target-node-name>",
    "list-target [-v] [<target-node-name>...]",
    "create-tpg <tpg-name> <IP-address>[:<port>]...",
    "list-tpg [-v] [<tpg-name>...]",
    "delete-tpg [-f] <tpg-name>",
    "create-initiator [-s <chap-secret> | -S <chap-secret-file>] [-u <chap-user>] <initiator-node-name>",
    "modify-initiator [-s <chap-secret> | -S <chap-secret-file>] [-u <chap-user>] <initiator-node-name>",
    "list-initiator [-v] [<initiator-node-name>...]",
    "delete-initiator <initiator-node-name>",
    "modify-defaults [-a radius|chap|none] [-r <IP-address>[:<port>]] [-d <radius-secret> | -D <radius-secret-file>] "
    "[-i enable|disable] [-I <IP-address>[:<port>][,<IP-address>[:<port>]]...] [-l <alias>]",
    "list-defaults",
};

// Follows the same rules as itadm_syntax: one line per element and no end mark. These lines are
// also written out a second time as the syntax of the matching pages, and nothing checks that the
// two agree.
const char *const stmfadm_syntax[] = {
    "add-hg-member -g <group-name> <group-member>...",
    "add-tg-member -g <group-name> <group-member>...",
    "add-view [-h <host-group>] [-n <lu-number>] [-t <target-group>] <lu-name>",
    "create-hg <group-name>",
    "create-lu [-p <property>=<value>]... [-s <size>] <lu-file>",
    "create-tg <group-name>",
    "delete-hg <group-name>",
    "delete-lu [-k] <lu-name>",
    "delete-tg <group-name>",
    "import-lu <lu-file>",
    "list-hg [-v] [<host-group-name>...]",
    "list-lu [-v] [<lu-name>...]",
    "list-state",
    "list-tg [-v] [<target-group-name>...]",
    "list-view -l <lu-name> [<entry-number>...]",
    "modify-lu [-p <property>=<value>]... [-s <size>] [-f] <lu-name|lu-file>",
    "offline-lu <lu-name>",
    "online-lu <lu-name>",
    "offline-target <target-name>",
    "online-target <target-name>",
    "remove-hg-member -g <group-name> <group-member>...",
    "remove-tg-member -g <group-name> <group-member>...",
    "remove-view [-a] -l <lu-name> <entry-number>...",
};

// What the help-topic row of the summary says after "description of".
const char *topic_row_description(const char *topic, char *buffer, size_t size)
{
    // The first three topics are not names of sub-commands, so the general wording would be wrong
    // for them: help-alua would become "description of the alua sub-command". A new topic of that
    // kind needs its own test here, ahead of the general case.
    if (strcmp(topic, "help-alua") == 0)
        return "description of ALUA configuration";
    if (strcmp(topic, "help-logging") == 0)
        return "description of logging performed";
    if (strcmp(topic, "help-rpc-timeout") == 0)
        return "description of the rpc-timeout option";
    // Skips the five characters of "help-" without testing for them, so the topic must begin with
    // that prefix. For example, "help-create-hg" gives "description of the create-hg sub-command".
    // The longest current result, for request-alua-unsync, has 19 + 19 + 12 = 50 characters, well
    // within the caller's 128-byte buffer; a longer one would be cut, not overrun it.
    snprintf(buffer, size, "description of the %s sub-command", topic + strlen("help-"));
    // This result lives in the caller's buffer, while the three fixed answers above are literals.
    // The caller therefore has to use the result before its buffer goes out of scope or is filled
    // again, and must not free it.
    return buffer;
}

// ---- the pages ----

const char props_block[] =
    "    -p, --lu-prop <property>=<value>   logical-unit properties:\n"
    "        alias      - up to 255 characters\n"
    "        blk        - block size in bytes, a power of 2 from 1 to 4096\n"
    "        guid       - 32 hexadecimal digits\n"
    "        host-id    - 8 hexadecimal digits\n"
    "        meta       - path of the meta file\n"
    "        mgmt-url   - management URL\n"
    "        oui        - company ID, 6 hexadecimal digits\n"
    "        pid        - product identifier, up to 16 characters\n"
    "        serial     - serial number, up to 252 characters\n"
    "        vid        - vendor ID, up to 8 characters\n"
    "        wcd        - write cache disabled, true or false\n"
    "        wp         - write protect, true or false\n";

// The shorter property list shown for modify-lu. Properties such as blk, guid and serial are
// listed for create-lu alone, through props_block. The four lines here repeat lines of
// props_block, so a changed limit or wording has to be edited in both.
const char modify_props_block[] =
    "    -p, --lu-prop <property>=<value>   logical-unit properties:\n"
    "        alias      - up to 255 characters\n"
    "        mgmt-url   - management URL\n"
    "        wcd        - write cache disabled, true or false\n"
    "        wp         - write protect, true or false\n";

// Second block of both the create-lu and the modify-lu page, printed after their property lists.
// Like the other option blocks it starts without a blank line and ends with a newline, because
// lunward_subtopic_help puts the blank line in front.
const char size_block[] =
    "    -s, --size <size>   size in bytes, or with a suffix: k (kilobytes), m (megabytes), g (gigabytes),\n"
    "                        t (terabytes), p (petabytes), e (exabytes)\n";

// Shared by the create-target and modify-target pages, so its wording has to hold for both a new
// target and a change to an existing one.
const char target_options_block[] =
    "    -a, --auth-method radius|chap|none|default   authentication method of the target\n"
    "    -s, --chap-secret <secret>        CHAP secret, 12 to 255 characters\n"
    "    -S, --chap-secret-file <file>     file holding the CHAP secret\n"
    "    -u, --chap-user <name>            CHAP user name; \"-u none\" removes it\n"
    "    -n, --node-name <name>            target node name\n"
    "    -l, --alias <alias>               alias of the target; \"-l none\" removes it\n"
    "    -t, --tpg <tpg>[,<tpg>]...        target portal groups; \"default\" means all addresses on port 3260\n";

const char initiator_options_block[] =
    "    -s, --chap-secret <secret>        CHAP secret, 12 to 255 characters\n"
    "    -S, --chap-secret-file <file>     file holding the CHAP secret\n"
    "    -u, --chap-user <name>            CHAP user name; the initiator node name is the default\n";

// Recognised by its address in lunward_subtopic_help, which prints it before the page's own text
// and not after it. A page has to point at this very array; a copy with the same words would be
// treated as an ordinary block. It ends with an empty line of its own because the page text
// follows directly.
const char globals_block[] =
    "  " BOLD "STMF GLOBALS" PLAIN "\n"
    "    The globals are the host groups, target groups and target portal groups, the initiators and the\n"
    "    targets.  They are kept identical on all nodes, so that views restored on another node after a\n"
    "    failover behave exactly as they did before.\n\n";

// Shared by the four pages that add members to or remove them from host groups and target groups.
// The three name types are also described in lunward_help_comstar, so a new type has to be added
// in both texts.
const char member_block[] =
    "    The group must exist.  Members are written as name_type.name_value, where name_type is\n"
    "    wwn, iqn or eui:\n"
    "        wwn.5000C50012345678\n"
    "        iqn.1986-03.com.example:host01\n"
    "        eui.0123456789ABCDEF\n"
    "    A member belongs to at most one group.\n";

// One help page. lunward_subtopic_help prints the syntax as a bold heading, then the text, the
// blocks and the sub options, in that order, except that globals_block moves ahead of the text.
// The strings are printed through %s, so percent signs in them are literal.
struct help_page {
    // The search key, spelled as in lunward_help_topics, without the leading "--".
    const char *topic;
    const char *syntax;           // after "lunward "
    // Printed as it stands, so it carries its own four-space indent and must end with a newline;
    // otherwise the next block or the shell prompt would continue its last line.
    const char *text;             // indented paragraphs
    // The four pages about globals put globals_block here. It has to be in this field, since the
    // test that prints it first does not look at second_block.
    const char *block;            // a reusable block, or null
    // Used by the create-lu and modify-lu pages for size_block. If globals_block were put here it
    // would not be printed at all: the opening test ignores this field and the block loop skips
    // that address.
    const char *second_block;     // another, or null
    // Holds just the rows, with their indent and newlines; the bold "Sub options:" heading is
    // added when the page is printed. Null leaves out the heading as well.
    const char *sub_options;      // the "Sub options:" list, or null
};

// Searched from the top by exact topic name, so a second entry with the same topic would never be
// reached. The order has no effect on the output, but it matches lunward_help_topics, which makes
// the two arrays easy to compare by eye.
const help_page pages[] = {
    {"help-rpc-timeout", "[-t <seconds>] [-u <useconds>] <sub-command>",
     "    -t and -u set the time-out of the first connection to each RPC server.  Both are honoured:\n"
     "    \"-t 1 -u 500000 results in a total timeout of 1.5 seconds\".  When neither is given the\n"
     "    time-out is 500000 microseconds.\n",
     nullptr, nullptr, nullptr},
    {"help-alua", "alua-enable | alua-disable | alua-state",
     "    ALUA mode is on when \"/opt/VNQ/QZM-5/etc/ALUA.cfg\" exists.  It names the two hosts of the pair:\n"
     "        PROXYHOST=<proxy host>\n"
     "        REMOTE=<other host>\n"
     "        NODEID=<0 on the proxy host, 1 on the other>\n"
     "    The proxy service is started by \"/opt/VNQ/QZM-5/bin/stmfproxy.sh\" with \"start\".\n",
     nullptr, nullptr, nullptr},
    {"help-backup", "backup <zpool>",
     "    For every logical unit on a zvol of the pool the description of the unit and its views are\n"
     "    saved under the pool's mount point.\n",
     nullptr, nullptr, nullptr},
    {"help-remove", "remove [-a] [-f] <zpool>",
     "    The logical units and views of the pool are deleted.  When STMF answers busy the removal is\n"
     "    retried 30 times with 1 second between tries (set by -A and -S).\n",
     nullptr, nullptr,
     "    -a   remove on the remote node only, on all logical units\n"
     "    -f   force the removal\n"},
    {"help-restore", "restore [-a] <zpool>",
     "    Restores the logical units and views of the pool's zvols from the last backup.\n", nullptr, nullptr,
     "    -a   restore on the remote node\n"},
    {"help-update", "update <zpool/zvol>", "    Is an alias for the backup of the pool (see --help-backup).\n", nullptr,
     nullptr, nullptr},
    {"help-backup-globals", "backup-globals",
     "    Saves the globals of this node and copies the saved files to all nodes.\n", globals_block, nullptr,
     nullptr},
    {"help-destroy-globals", "destroy-globals",
     "    Removes the globals from STMF on this node; the backups are not touched.\n", globals_block, nullptr,
     nullptr},
    {"help-check-sync", "check-sync [-L] [-m] [-R] [-s]",
     "    Checks that the COMSTAR configuration is consistent between the nodes.\n", nullptr, nullptr,
     "    -L, --local-for-merge-resolve    resolve merge conflicts with the local node's values\n"
     "    -m, --merge-sync                 merge the differences, for example create a group missing on one\n"
     "                                     node, with its members\n"
     "    -R, --remote-for-merge-resolve   resolve merge conflicts with the remote node's values\n"
     "    -s, --send-pgw-events            send a PGW event for every action\n"
     "    Exit status: 0 when the nodes are in sync (with -m: once merged); 11 (EAGAIN) when they differ\n"
     "    (without -m: some change is required; with -m: a conflict is left, as neither -L nor -R was\n"
     "    given); 4 when a node's configuration could not be read; EHOSTDOWN or 147 when a node is down;\n"
     "    with -m, a change that could not be applied gives that node's error code.\n"},
    {"help-create-globals", "create-globals", "    Restores the globals from the saved copies.\n", globals_block,
     nullptr, nullptr},
    {"help-restore-globals", "restore-globals",
     "    Removes the globals from STMF, then restores them from the saved copies.\n", globals_block, nullptr,
     nullptr},
    {"help-request-alua-sync", "request-alua-sync",
     "    Asks the ALUA peer to send this node's views back; usually run by the proxy script after a\n"
     "    reboot.  See also --help-request-alua-unsync and --help-push-alua-sync.\n",
     nullptr, nullptr, nullptr},
    {"help-request-alua-unsync", "request-alua-unsync",
     "    Asks the ALUA peer to remove its views from this node.  See also --help-request-alua-sync and\n"
     "    --help-push-alua-sync.\n",
     nullptr, nullptr, nullptr},
    {"help-push-alua-sync", "push-alua-sync",
     "    Pushes this node's views to the ALUA peer.  See also --help-request-alua-sync and\n"
     "    --help-request-alua-unsync.\n",
     nullptr, nullptr, nullptr},
    {"help-logging", "<sub-command>",
     "    The log is appended to \"/opt/VNQ/QZM-5/log/lunward/lunward.log\", or \"/var/log/lunward.log\" on\n"
     "    systems without the product installed.  Logs are rotated at each boot, keeping at most 9.\n",
     nullptr, nullptr, nullptr},
    {"help-add-hg-member", "add-hg-member -g <group-name> <group-member>...",
     "    Adds members to a host group on all nodes.\n", member_block, nullptr, nullptr},
    {"help-add-tg-member", "add-tg-member -g <group-name> <group-member>...",
     "    Adds members to a target group on all nodes.\n", member_block, nullptr, nullptr},
    {"help-add-view", "add-view [-h <host-group>] [-n <lu-number>] [-t <target-group>] <lu-name>",
     "    The clustered form of the STMF add-view.  With an ALUA pair configured the view is added on both\n"
     "    nodes of the pair; otherwise on this node only, so run it on the node that has the LU's pool\n"
     "    imported (with -b <zpool> its backup then saves the view for the other nodes' restores).\n",
     nullptr, nullptr, nullptr},
    {"help-create-hg", "create-hg <group-name>",
     "    Creates a host group on all nodes.  Group names are up to 255 characters and unique.\n", nullptr, nullptr,
     nullptr},
    {"help-create-lu", "create-lu [-p <property>=<value>]... [-s <size>] <lu-file>",
     "    Creates a logical unit on a file or zvol.\n", props_block, size_block, nullptr},
    {"help-create-tg", "create-tg <group-name>",
     "    Creates a target group on all nodes.  Group names are up to 255 characters and unique.\n", nullptr,
     nullptr, nullptr},
    {"help-delete-hg", "delete-hg <group-name>", "    Deletes a host group on all nodes.\n", nullptr, nullptr,
     nullptr},
    {"help-delete-lu", "delete-lu [-k] <lu-name>", "    Deletes a logical unit.\n", nullptr, nullptr, nullptr},
    {"help-delete-tg", "delete-tg <group-name>", "    Deletes a target group on all nodes.\n", nullptr, nullptr,
     nullptr},
    {"help-import-lu", "import-lu <lu-file>", "    Imports a logical unit from its file.\n", nullptr, nullptr,
     nullptr},
    {"help-list-hg", "list-hg [-v] [<host-group-name>...]",
     "    Lists the named host groups, or all of them when no name is given; -v shows their members.\n",
     nullptr, nullptr, nullptr},
    {"help-list-lu", "list-lu [-v] [<lu-name>...]",
     "    Lists the named logical units, or all of them when no name is given; -v shows their properties.\n",
     nullptr, nullptr, nullptr},
    {"help-list-target", "list-target [-v] [<target-node-name>...]",
     "    Lists the named targets, or all of them when no name is given; -v shows their details.\n"
     "    With the global -s the listing is in STMFADM style instead of ITADM style:\n"
     "        ITADM style:   TARGET NAME                          STATE    SESSIONS\n"
     "                       iqn.2010-08.org.example:target0      online   0\n"
     "        STMFADM style: Target: iqn.2010-08.org.example:target0\n"
     "                           Operational Status: Online\n",
     nullptr, nullptr, nullptr},
    {"help-list-tg", "list-tg [-v] [<target-group-name>...]",
     "    Lists the named target groups, or all of them when no name is given; -v shows their members.\n",
     nullptr, nullptr, nullptr},
    {"help-list-view", "list-view -l <lu-name> [<entry-number>...]",
     "    Lists the views of the logical unit, all of them or the numbered entries; -v adds details.\n",
     nullptr, nullptr, nullptr},
    {"help-list-state", "list-state", "    Shows the state of the STMF service.\n", nullptr, nullptr, nullptr},
    {"help-modify-lu", "modify-lu [-p <property>=<value>]... [-s <size>] [-f] <lu-name|lu-file>",
     "    Changes properties of a logical unit.  With -f the name is taken as a file name, so that\n"
     "    properties of a logical unit that is not imported can be changed.\n",
     modify_props_block, size_block, nullptr},
    {"help-online-lu", "online-lu <lu-name>", "    Brings a logical unit online.\n", nullptr, nullptr, nullptr},
    {"help-offline-lu", "offline-lu <lu-name>", "    Takes a logical unit offline.\n", nullptr, nullptr, nullptr},
    {"help-online-target", "online-target <target-name>", "    Brings a target online.\n", nullptr, nullptr,
     nullptr},
    {"help-offline-target", "offline-target <target-name>", "    Takes a target offline.\n", nullptr, nullptr,
     nullptr},
    {"help-remove-hg-member", "remove-hg-member -g <group-name> <group-member>...",
     "    Removes members from a host group on all nodes.\n", member_block, nullptr, nullptr},
    {"help-remove-tg-member", "remove-tg-member -g <group-name> <group-member>...",
     "    Removes members from a target group on all nodes.\n", member_block, nullptr, nullptr},
    {"help-remove-view", "remove-view [-a] -l <lu-name> <entry-number>...",
     "    Removes the numbered views of the logical unit, or all of its views with -a.\n", nullptr, nullptr,
     nullptr},
    {"help-create-target",
     "create-target [-a radius|chap|none|default] [-s <secret> | -S <file>] [-u <chap-user>] [-n <name>] "
     "[-l <alias>] [-t <tpg>[,<tpg>]...]",
     "    Creates an iSCSI target on all nodes.\n", target_options_block, nullptr, nullptr},
    {"help-modify-target",
     "modify-target [-a radius|chap|none|default] [-s <secret> | -S <file>] [-u <chap-user>] [-n <new-name>] "
     "[-l <alias>] [-t <tpg>[,<tpg>]...] <target-node-name>",
     "    Changes an iSCSI target on all nodes.\n", target_options_block, nullptr, nullptr},
    {"help-delete-target", "delete-target [-f] <target-node-name>",
     "    Deletes an iSCSI target; -f takes the target offline first.\n", nullptr, nullptr, nullptr},
    {"help-create-tpg", "create-tpg <tpg-name> <IP-address>[:<port>]...",
     "    Creates a target portal group.  Portals are an IP address and an optional port; IPv6 addresses\n"
     "    are written in square brackets, as in [fe80::1]:3260.\n",
     nullptr, nullptr, nullptr},
    {"help-list-tpg", "list-tpg [-v] [<tpg-name>...]",
     "    Lists the named target portal groups, or all of them when no name is given; -v shows their portals.\n",
     nullptr, nullptr, nullptr},
    {"help-delete-tpg", "delete-tpg [-f] <tpg-name>",
     "    Deletes a target portal group; -f deletes it even when targets still use it.\n", nullptr, nullptr,
     nullptr},
    {"help-create-initiator", "create-initiator [-s <secret> | -S <file>] [-u <chap-user>] <initiator-node-name>",
     "    Creates the CHAP settings of an initiator on all nodes.\n", initiator_options_block, nullptr, nullptr},
    {"help-modify-initiator", "modify-initiator [-s <secret> | -S <file>] [-u <chap-user>] <initiator-node-name>",
     "    Changes the CHAP settings of an initiator on all nodes.\n", initiator_options_block, nullptr, nullptr},
    {"help-list-initiator", "list-initiator [-v] [<initiator-node-name>...]",
     "    Lists the named initiators, or all of them when no name is given; -v shows their settings.\n", nullptr,
     nullptr, nullptr},
    {"help-delete-initiator", "delete-initiator <initiator-node-name>",
     "    Deletes the settings of an initiator on all nodes.\n", initiator_options_block, nullptr, nullptr},
    {"help-modify-defaults",
     "modify-defaults [-a radius|chap|none] [-r <server>] [-d <secret> | -D <file>] [-i enable|disable] "
     "[-I <server>[,<server>]...] [-l <alias>]",
     "    Changes the iSCSI defaults on all nodes.\n", nullptr, nullptr,
     "    -a, --auth-method radius|chap|none   default authentication method\n"
     "    -r, --radius-server <IP-address>[:<port>]   RADIUS server\n"
     "    -d, --radius-secret <secret>   RADIUS secret, 12 to 255 characters\n"
     "    -D, --radius-secret-file <file>   file holding the RADIUS secret\n"
     "    -i, --isns enable|disable   iSNS discovery\n"
     "    -I, --isns-server <IP-address>[:<port>][,...]   up to eight iSNS servers; \"-I none\" removes them\n"
     "    -l, --alias <alias>   default alias; \"-l none\" clears it\n"},
    {"help-list-defaults", "list-defaults", "    Lists the iSCSI defaults.\n", nullptr, nullptr, nullptr},
};

// Counts the pages alone. The 51 equals the number of names in lunward_help_topics before its null
// pointer, but that array is not part of the check, and neither is the spelling of the topics.
// Adding a topic takes three edits: the name, the page and this number.
static_assert(sizeof pages / sizeof pages[0] == 51, "one page per help topic");

}  // namespace

// Walks the tables from top to bottom and writes straight to standard output. The handle is
// unnamed because nothing here uses it; the output is the same whatever handle is passed.
void lunward_show_summary(lunward_handle_t *)
{
    printf("Usage: lunward [options] <sub-command> [sub-command-options] [<zpool>]\n\n");
    printf("Options:\n");
    for (const option_row &row : summary_options) {
        char description[256];
        // Expands the description first, with the row's number, so that the row format below can
        // treat it as an ordinary string. For -A, "(default %d)" and 30 become "(default 30)".
        snprintf(description, sizeof description, row.description, row.value);
        // The text before the description takes 5 + 27 + 2 + 10 + 3 = 47 characters. The widths
        // are minimums, so a longer name or argument would push its description out of line;
        // "<useconds>" already fills the 10 characters of the argument column.
        printf(" -%c [%-27s] %-10s - %s\n", row.letter, row.long_name, row.argument, description);
        // The description of -w ends in a colon, and these lines finish the sentence by naming
        // options it can save. Printing an empty string 46 wide indents them to just below the
        // descriptions. They belong directly under this row, hence the test inside the loop.
        if (row.letter == 'w') {
            printf("%46s%s%s%s\n", "", BOLD, "--rpc-reduced-expire", PLAIN);
            printf("%46s%s%s%s\n", "", BOLD, "--rpc-reduced-timeout", PLAIN);
        }
    }
    for (int i = 0; lunward_help_topics[i] != nullptr; i++) {
        // Both buffers last for one pass of the loop, which is enough because the row is printed
        // before the pass ends. The longest name, "--help-request-alua-unsync", has 26 characters,
        // so it fits long_name and also the 27-character column.
        char long_name[64], buffer[128];
        snprintf(long_name, sizeof long_name, "--%s", lunward_help_topics[i]);
        // Four spaces stand where an option row has its letter, and the empty argument is padded
        // to 10, so the brackets and descriptions line up with the option rows above.
        printf("    [%-27s] %-10s - %s\n", long_name, "",
               topic_row_description(lunward_help_topics[i], buffer, sizeof buffer));
    }
    printf("\n%slunward <sub-commands>:%s\n", BOLD, PLAIN);
    // The dash depends on the description so that check-sync, which has none, does not end in a
    // stray "- ".
    for (const tool_row &row : tool_commands)
        printf("    %-20s %-14s %s%s\n", row.word, row.argument, row.description[0] != '\0' ? "- " : "",
               row.description);
    printf("\n%sitadm <sub-commands>:%s\n", BOLD, PLAIN);
    for (const char *syntax : itadm_syntax)
        printf("    %s\n", syntax);
    printf("\n%sstmfadm <sub-commands>:%s\n", BOLD, PLAIN);
    for (const char *syntax : stmfadm_syntax)
        printf("    %s\n", syntax);
    printf("\n");
    // The codes are given by their errno names, since the numbers behind some of them differ
    // between systems. Names are padded to the nine characters of ETIMEDOUT and EHOSTDOWN so that
    // the dashes line up.
    printf("EXIT Codes:\n");
    printf("  EINVAL    - invalid argument.\n");
    printf("  ENOMEM    - memory allocation failure.\n");
    printf("  ETIMEDOUT - remote RPC server is down/not responding.\n");
    printf("  EHOSTDOWN - remote RPC host is down.\n");
    printf("  EACCES    - remote RPC server refused the caller (not privileged); every sub-command,\n");
    // Continues the EACCES entry; the 14 spaces put it under the first word after the dash.
    printf("              listings and check-sync included, exits with it.\n");
    printf("  ENOENT    - backup -r: pool root not mounted, nothing saved or removed.\n");
}

// Prints fixed text and does not use the handle. The kinds of member it names are the prefixes
// that member_block shows with examples.
void lunward_help_comstar(lunward_handle_t *)
{
    printf("\n%sCOMSTAR host groups%s\n", BOLD, PLAIN);
    // The adjacent literals form a single format string with no arguments, so a percent sign added
    // to this text would have to be doubled.
    printf("    A view restricts a logical unit to the members of its host group: only those initiators see\n"
           "    the unit.  Members can be of three kinds: wwn (Fibre Channel port names), iqn (iSCSI\n"
           "    qualified names) and eui (IEEE extended unique identifiers).\n");
}

// Looks the topic up and prints its page, returning true; for an unknown topic it prints nothing
// and returns false, so the caller can report the error. The topic must be a non-null string
// without the leading dashes: "help-alua" is found, "--help-alua" is not. The handle is not used.
bool lunward_subtopic_help(lunward_handle_t *, const char *topic)
{
    for (const help_page &page : pages) {
        // The whole name has to match, including case. This matters because some topics begin with
        // another one: "help-backup" must not open the page of "help-backup-globals".
        if (strcmp(page.topic, topic) != 0)
            continue;
        printf("\n%slunward %s%s\n", BOLD, page.syntax, PLAIN);
        // The globals pages open with what the globals are.
        if (page.block == globals_block)
            printf("%s%s", globals_block, page.text);
        else
            printf("%s", page.text);
        // Prints up to two blocks, each after a blank line. For help-create-lu that is props_block
        // and then size_block. The comparison with globals_block keeps the text already printed
        // above from appearing a second time.
        for (const char *block : {page.block, page.second_block})
            if (block != nullptr && block != globals_block)
                printf("\n%s", block);
        // Comes last, so the list of sub options ends the page. For help-remove, which has no
        // blocks, the heading follows the text directly after a blank line.
        if (page.sub_options != nullptr)
            printf("\n  %sSub options:%s\n%s", BOLD, PLAIN, page.sub_options);
        return true;
    }
    // Reached when no entry matched; nothing has been printed by then, since output starts after a
    // match.
    return false;
}
