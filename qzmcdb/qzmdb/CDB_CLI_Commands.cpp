// The command set of the cluster database command line: every command's
// word, syntax lines and help text, and the help lines of the switches.
//
// The texts are the operators' documentation and scripts compare them, so
// they stand here exactly as shipped, odd blanks and spellings included.
// The table is plain constant data: nothing here runs at load.
#include "qzmdb/CDB_CLI.h"

#include "cdb_cli_internal.h"

#include <string>
#include <vector>

namespace qzmcdb {

// Holds the command and switch texts as constant tables and answers lookups on them. A typed word
// goes through get_cmd_id, which walks the command table and compares each name by valid_cmd_str,
// itself relying on get_alt_cmd for the underscore spelling. The identifier found is also the row
// number, so get_cmd_obj can turn it into a CLICmd with its own copies of the texts. Switch help
// lines come from a second table indexed the same way by cli_cmd_switches. Both tables depend on
// their rows standing in the order of their enum, and nothing here changes any state, so the
// lookups need no order of calls.
const char *const optionStr = "c:f:i:m:n:t:H:r:D:d:N:S:P:egvwxyVTBCEhsWIluLpbaM";

namespace {

// One row of the command table. It holds only pointers to string literals, which lets the whole
// table be constexpr; CLICmd, with its strings and vector, could not be stored that way and is
// built from a row on request.
struct CommandText {
    // The dashed or underscored word that get_cmd_id compares. It is "" for a section marker and
    // must never be null, because get_cmd_obj reads its first character and the lookup converts it
    // to a std::string.
    const char *name;
    // Must be non-null as well, since get_cmd_obj builds a std::string from it.
    const char *help;
    // Aggregate initialisation fills the entries not given with null, so {""} means one empty line
    // followed by three nulls, and {} means no line at all. Rows such as hr-net use all four
    // places and then have no null at the end, so a reader must also stop at the array's size. A
    // command with a fifth form needs a larger array.
    const char *args[4];  // syntax lines; the unused ones null
};

// The row position is the command identifier: row 1 is ga-name for cmd_ga_name, and row 60 is
// sa-vip for cmd_sa_vip, two after the marker at 58. A row inserted, dropped or moved without the
// same change in cli_commands shifts all later commands to the wrong text and identifier. The
// explicit size makes the compiler reject surplus rows, but a missing row would only leave a
// zeroed last entry with a null name. The markers keep their rows so that the numbering has no
// gaps.
constexpr CommandText command_texts[cmd_COUNT] = {
    {"", "", {}},  // break_gbl
    {"ga-name", "add a cluster name to the global section",
     {"<cluster_name>"}},
    {"gr-name", "remove the cluster name from the global section",
     {""}},
    {"gg-name", "read the cluster name from the global section",
     {""}},
    {"ga-desc", "add a cluster description to the global section",
     {"<cluster_description>"}},
    {"gr-desc", "remove the cluster description from the global section",
     {""}},
    {"gg-desc", "read the cluster description from the global section",
     {""}},
    {"ga-ident", "add a cluster identifier to the global section",
     {"<cluster_identifier>"}},
    {"gr-ident", "remove the cluster identifier from the global section",
     {""}},
    {"gg-ident", "read the cluster identifier from the global section",
     {""}},
    {"ga-bo", "add a disc hb backoff value to the global section",
     {"<start,multiplier,max>", "<start> <multiplier> <max>"}},
    {"gr-bo", "remove the hb backoff value from the global section",
     {""}},
    {"gg-bo", "read the hb backoff value from the global section",
     {""}},
    {"ga-pt", "add a poll time value to the global section",
     {"<poll_time>"}},
    {"gr-pt", "remove the poll time value from the global section",
     {""}},
    {"gg-pt", "read the poll time value from the global section",
     {""}},
    {"ga-rt", "add a real time value to the global section",
     {"<realtime>"}},
    {"gr-rt", "remove the real time value from the global section",
     {""}},
    {"gg-rt", "read the real time value from the global section",
     {""}},
    {"ga_en", "add an event notify value to the global section",
     {"<event_notify>"}},
    {"gr_en", "remove the event notify value from the global section",
     {""}},
    {"gg_en", "read the event notify value from the global section",
     {""}},
    {"ga-ipd", "add an ipdevice monitor value to the global section",
     {"<polls_to_mark_down>,<polls_to_mark_up>", "<polls_to_mark_down,polls_to_mark_up>"}},
    {"gr-ipd", "remove the ipdevice value from the global section",
     {""}},
    {"gg-ipd", "read the ipdevice value from the global section",
     {""}},
    {"ga-fcd", "add an fcdevice monitor value to the global section",
     {"<polls_to_mark_down>,<polls_to_mark_up>", "<polls_to_mark_down,polls_to_mark_up>"}},
    {"gr-fcd", "remove the fcdevice value from the global section",
     {""}},
    {"gg-fcd", "read the fcdevice value from the global section",
     {""}},
    {"ga-hto", "add a heartbeat timeout value to the global section",
     {"<heartbeat_timeout>"}},
    {"gr-hto", "remove the heartbeat timeout value from the global section",
     {""}},
    {"gg-hto", "read the heartbeat timeout value from the global section",
     {""}},
    {"ga-nc", "add a network cipher value to the global section",
     {"<network_cipher_value>"}},
    {"gr-nc", "remove the network cipher value from the global section",
     {""}},
    {"gg-nc", "read the network cipher value from the global section",
     {""}},
    {"", "", {}},  // break_hbt
    {"hg-nodes", "reads a list of nodes from the machine section",
     {""}},
    {"ha-net", "add a network heartbeat to the machine section",
     {"[-p|--pair] [(-d|--device|--path) via_node] (-N|--nodes|--servers) <node_a>,<node_b>,...", "[-p|--pair] [(-d|--device|--path) via_node] <source> <destination>", "[-p|--pair] <source> <destination> [<via_node>]"}},
    {"hr-net", "remove a network heartbeats from the machine section",
     {"[-p|--pair] [(-d|--device|--path) <via_node>] (-N|--nodes|--servers) <node_a>,<node_b>,...", "[-p|--pair] [(-d|--device|--path) via_node] <source> <destination>", "[-p|--pair] <source> <destination> [<via_node>]", "(-a|--all) [<source>]"}},
    {"hg-net", "read network heartbeat(s) from the machine section",
     {"<source>"}},
    {"hl-net", "list all network heartbeats from the machine section",
     {"<source>"}},
    {"ha-serial", "add a serial heartbeats to the machine section",
     {"[-p|--pair] [(-d|--device|--path) via_path] (-N|--nodes|--servers) <node_a>,<node_b>,...", "[-p|--pair] [(-d|--device|--path) via_path] <source> <destination>", "[-p|--pair] <source> <destination> [<via_path>]"}},
    {"hr-serial", "remove a serial heartbeats from the machine section",
     {"[-p|--pair] [(-d|--device|--path) <via_path>] (-N|--nodes|--servers) <node_a>,<node_b>,...", "[-p|--pair] [(-d|--device|--path) via_path] <source> <destination>", "[-p|--pair] <source> <destination> [<via_path>]", "(-a|--all) [<source>]"}},
    {"hg-serial", "read serial heartbeat(s) from the machine section",
     {"<source>"}},
    {"hl-serial", "list all serial heartbeats from the machine section",
     {"<source>"}},
    {"ha-disc", "add a disc heartbeat to the machine section",
     {"[-p|--pair] [(-S|--tag) service] (-d|--device|--path) <device path>:<read block>:<write block> (-N|--nodes|--servers) <node_a>,<node_b>,...", "[-p|--pair]  <source> <destination> [(-d|--device|--path)] <device path>:<read block>:<write block> [[(-S|--tag)] <service>]"}},
    {"hr-disc", "remove a disc heartbeat from the machine section",
     {"[-p|--pair] [(-S|--tag) service] (-d|--device|--path) <device path>:<read block>:<write block> (-N|--nodes|--servers) <node_a>,<node_b>,...", "[-p|--pair]  <source> <destination> [(-d|--device|--path)] <device path>:<read block>:<write block> [[(-S|--tag)] <service>]", "(-a | --all) [<source>]"}},
    {"hg-disc", "read disc heartbeat(s) from the machine section",
     {"<source>"}},
    {"hl-disc", "list all disc heartbeats from the machine section",
     {"<source>"}},
    {"hr-srv", "remove all heartbeats tagged to a service from the machine section",
     {"<service>"}},
    {"hl-link", "list all heartbeat links",
     {"[(-P|--heartbeat-id)] [<heartbeat-id>]"}},
    {"hl-ids", "list all heartbeat link ID's in the database",
     {""}},
    {"hr-link", "remove heartbeats linked to an ID in the database",
     {"[(-P|--heartbeat-id)] [<heartbeat-id>]"}},
    {"hg-id-net", "find the link ID for a network heartbeat in the database",
     {"<source> <destination> [<via_path>]", "<source> <destination> [<device path>:<read block>:<write block>] [<service tag>]", "[(-d|--device|--path) via_path] <source> <destination>", "[(-d|--device|--path) <device path>:<read block>:<write block>] [(-S|--tag) service] <source> <destination>"}},
    {"hg-id-serial", "find the link ID for a serial heartbeat in the database",
     {"<source> <destination> [<via_path>]", "<source> <destination> [<device path>:<read block>:<write block>] [<service tag>]", "[(-d|--device|--path) via_path] <source> <destination>", "[(-d|--device|--path) <device path>:<read block>:<write block>] [(-S|--tag) service] <source> <destination>"}},
    {"hg-id-disc", "find the link ID for a disc heartbeat in the database",
     {"<source> <destination> [<via_path>]", "<source> <destination> [<device path>:<read block>:<write block>] [<service tag>]", "[(-d|--device|--path) via_path] <source> <destination>", "[(-d|--device|--path) <device path>:<read block>:<write block>] [(-S|--tag) service] <source> <destination>"}},
    {"hg-name", "read a machine name from the machine section (single-node only)",
     {""}},
    {"ha-name", "add a machine name to the machine section (single-node only)",
     {"<machine_name>"}},
    {"hr-name", "remove a machine name from the machine section (single-node only)",
     {""}},
    {"", "", {}},  // break_srv
    {"sg-svcs", "list the service names from the services section",
     {""}},
    {"sa-vip", "add a vip for a service",
     {"<service name> <vip> -i <ip_device> -n <server> [-m <netmask>]"}},
    {"sr-vip", "remove a vip for a service",
     {"(-a|--all) <service name>", "<service name> <vip> [-i <ip_device>] [-n <server>]"}},
    {"sg-vip", "get the primary vip for a service",
     {"<service name>", "<service name> <server> -i <ipdevice> -n <server>"}},
    {"sg-vips", "list vips configured for a service",
     {"<service_name>"}},
    {"sa-opt", "add an option line to the services section",
     {"<service name> <option>"}},
    {"sr-opt", "remove the option line from the services section",
     {"<service name>"}},
    {"sg-opt", "read an option line from the services section",
     {"<service name>"}},
    {"sa-mask", "add a service netmask to the services section",
     {"<service name> <netmask>"}},
    {"sr-mask", "remove a service netmask from the services section",
     {"<service name>"}},
    {"sg-mask", "read a service netmask from the services section",
     {"<service name>", "<service name> <vip> -i <ipdevice> -n <server>"}},
    {"sa-desc", "add a service description to the services section",
     {"<service name> <description>"}},
    {"sr-desc", "remove a service description from the services section",
     {"<service name>"}},
    {"sg-desc", "read a service description from the services section",
     {"<service name>"}},
    {"sa-it", "add an initimeout value to the services section",
     {"<service name> <initimeout>"}},
    {"sr-it", "remove an initimeout value from the services section",
     {"<service name>"}},
    {"sg-it", "read an initimeout value from the services section",
     {"<service name>"}},
    {"sa-rt", "add a realtime value to the services section",
     {"<service name> <runtimeout>"}},
    {"sr-rt", "remove the realtime value from the services section",
     {"<service name>"}},
    {"sg-rt", "read a realtime value from the services section",
     {"<service name>"}},
    {"sa-mp", "add a mount point to the services section",
     {"<service name> <mount point>"}},
    {"sr-mp", "remove the mount point from the services section",
     {"<service name>"}},
    {"sg-mp", "read the mount point from the services section",
     {"<service name>"}},
    {"sg-mp-pool", "read the linked pool for a mount point from the services section",
     {"<service name> <mount point>"}},
    {"sl-mp", "list all mount points stored in the database",
     {"[<service name>]"}},
    {"sa-azp", "add an additional zpool entry to the services section",
     {"<service name> <pool name>", "<service name> <pool name> <guid>", "<service name> <pool name> <guid> <mount point>"}},
    {"sr-azp", "remove an additional zpool entry from the services section",
     {"<service name> <pool name>"}},
    {"sl-azp", "list the additional zpool entries for a service (or a GUID for a zpool entry)",
     {"<service name>", "<service name> <pool name>"}},
    {"sa-env", "add a new enviroment variable to the services section",
     {"<service name> <key> <value>"}},
    {"sr-env", "remove an environment variable from the services section",
     {"<service name> <key>"}},
    {"sg-env", "read an environment variable from the services section",
     {"<service name> <key>"}},
    {"sa-guid", "add a new GUID to the services section",
     {"<service name> <guid>"}},
    {"sr-guid", "remove a GUID from the services section",
     {"<service name>"}},
    {"sg-guid", "read the GUID from the services section",
     {"<service name>"}},
    {"sg-ipd", "read an ipdevice from a server in the services section",
     {"<service name> <server>", "<service name> -n <server>"}},
    {"sg-eipd", "read an extra ipdevice from a server in the services section",
     {"<service name> <server>", "<service name> -n <server>"}},
    {"sa-ipdl", "set a logical operator value for an interface",
     {"<service_name> <server> <ip_device> <logical_operator>", "<service_name> [(-n|--node|--server) <server>] [(-i|--interface|--nic) <ip_device>] <logical_operator>"}},
    {"sr-ipdl", "reset the logical operator value for an interface to the default",
     {"<service_name> <server> <ip_device>", "<service_name> [(-n|--node|--server) <server>] [(-i|--interface|--nic) <ip_device>]"}},
    {"sg-ipdl", "read the logical operator value for an interface",
     {"<service_name> <server> <ip_device>", "<service_name> [(-n|--node|--server) <server>] [(-i|--interface|--nic) <ip_device>]"}},
    {"sa-dipdl", "set the default logical operator value for an interface",
     {"<logical_operator>"}},
    {"sr-dipdl", "reset the default logical operator value for an interface to the default",
     {""}},
    {"sg-dipdl", "read the default logical operator value for an interface",
     {""}},
    {"sa-fcdl", "set a logical operator value for the FC device",
     {"<service_name> <server> <logical_operator>", "<service_name> [(-n|--node|--server) <server>] <logical_operator>"}},
    {"sr-fcdl", "reset the logical operator value for the FC device to the default",
     {"<service_name> <server> <logical_operator>", "<service_name> [(-n|--node|--server) <server>] <logical_operator>"}},
    {"sg-fcdl", "read the logical operator value for the FC device",
     {"<service_name> <server>", "<service_name> [(-n|--node|--server) <server>]"}},
    {"sa-dfcdl", "set the default logical operator value for the FC device",
     {"<logical_operator>"}},
    {"sr-dfcdl", "reset the default logical operator value for the FC device to the default",
     {""}},
    {"sg-dfcdl", "read the default logical operator value for the FC device",
     {""}},
    {"sa-stype", "set a service storage type",
     {"<service_name> <storage_type>"}},
    {"sr-stype", "reset the service storage type to the default",
     {"<service_name>"}},
    {"sg-stype", "read the service storage type",
     {"<service_name>"}},
    {"rename-node", "rename a cluster node in the database",
     {"<old node name> <new node name> <existing priv hb,new priv hb> ..."}},
    {"sr-serv", "remove a service from the database",
     {"<service name>"}},
    {"", "", {}},  // break_priority
    {"pl-svc", "list the priority levels of all services in the database",
     {""}},
    {"pa-svc", "add a priority value to a service",
     {"<service name> <priority>"}},
    {"pr-svc", "remove a priority value from a service",
     {"<service name>"}},
    {"pg-svc", "read the priority value of a service",
     {"<service name>"}},
    {"pl-svr", "list the priorities of the servers in a service",
     {"<service name>"}},
    {"pa-svr", "assign a priority level to a server in a service",
     {"<service name> <server> <priority>"}},
    {"pr-svr", "reset the priority level of a server in a service to zero",
     {"<service name> <server>"}},
    {"pg-svr", "read the priority level of a server in a service",
     {"<service name> <server>"}},
    {"", "", {}},  // break_config
    {"config-preview", "preview the config file in the terminal",
     {""}},
    {"config-make", "generate the config file from the database",
     {"[<target path>]"}},
    {"file-to-db", "populate a database from a config file",
     {"<config file path>"}},
    {"import-db", "Import an SQLite database produced from an qzmcdb v2 migration",
     {"<input-database>"}},
    {"db-status", "check the status of the supported database libraries",
     {""}},
    {"valid-db", "check if a database file is valid",
     {""}},
    {"", "", {}},  // break_props
    {"create", "write a custom key/value pair to the database",
     {"<key> <value> [<description>]", "(-g|--group|--batch) <key>#<value>[#<description>] ..."}},
    {"read", "read the value associated with a key in the database",
     {"(-I|--show-prop-desc) (-T|--show-prop-info) <key>"}},
    {"update", "update a custom key with a new value in the database",
     {"<key> <value> [<description>]", "(-g|--group|--batch) (<key>#<value>[#<description>]) ..."}},
    {"delete", "remove a custom key and its paired value from the database",
     {"<key>", "(-g|--group|--batch) <key> ..."}},
    {"list-props", "list all the custom key/value pairs in the database",
     {"(-I|--show-prop-desc) (-T|--show-prop-info)"}},
    {"config-reset", "remove all QZM config entries from the database",
     {""}},
    {"cluster-reset", "apply a cluster reset to the config entries in the database",
     {""}},
    {"desc", "read/set a description for a single configuration property",
     {"<prop_key>", "<prop_key> <description>"}},
    {"create-cmt", "define a comment to be written to the config file header",
     {"<comment>"}},
    {"read-cmt", "read the comment to be written to the config file header",
     {""}},
    {"update-cmt", "update an existing comment to be written the config file header",
     {"<comment>"}},
    {"delete-cmt", "remove the comment to be written to the config file header",
     {""}},
    {"vw", "set the current database state as vanilla",
     {""}},
    {"vr", "check if the current database state is vanilla",
     {""}},
};

// One help row for a switch, used for output only; the parser's own letters are in optionStr, so
// editing a row changes what is printed and not what is accepted.
struct SwitchText {
    // Printed as it stands and padded by cdb_cli_switch_line, so blanks inside the text count
    // towards the column width.
    const char *column;  // the short switch and its long names
    // Follows the padded column directly, with no separator of its own; the gap between them comes
    // from the padding alone.
    const char *description;
};

// Indexed by cli_cmd_switches, so the rows follow the enum and not the alphabet: swi_N comes
// before swi_L, and the -N row therefore stands before the -L row. Too many rows fail to compile,
// while a missing one would leave null pointers at the end, which cdb_cli_switch_line would then
// turn into strings.
constexpr SwitchText switch_texts[swi_COUNT] = {
    {"-a  --all", "perform operation for all heartbeats or services"},
    {"-b  --brief", "disable verbose mode"},
    {"-d  --device --path", "Device/path for heartbeat"},
    {"-e", "print env export commands for list-props"},
    {"-f  --floatname --vip", "floating address (a.k.a vip) for the command"},
    {"-g  --group --batch", "batch mode for create, update and delete commands"},
    {"-i  --interface --nic", "network interface for the command"},
    {"-l", "enable debugging mode and printing to the log file"},
    {"-m  --netmask", "netmask for the command"},
    {"-n  --node --server", "node (or server) name for the command"},
    {"-p  --pair", "enable action for a pair when modifying a heartbeat entry"},
    {"-r", "add a reference string to the timestamp of a property value"},
    {"-s  --quiet --silent", "enable silent mode"},
    {"-t  --file", "specify the target path and filename for the database"},
    {"-v  --verbose", "verbose mode, showing more information for listings"},
    {"-w  --inet4 --ipv4", "remove heartbeat with an an IPv4 address"},
    {"-x  --inet6 --ipv6", "treat heartbeat or vip as an IPv6 address"},
    {"-y  --use-primary", "respect primary vips in the config file"},
    {"-B", "generate an qzm-5 bootstrap config file and exit"},
    {"-C  --compact", "use a compacted/log friendly format for a read/listed property"},
    {"-D", "enable 'default write mode' for the read command"},
    {"-E", "print the error codes list"},
    {"-H  --help", "print help for the command specified"},
    {"-I  --show-prop-desc", "print description for a read/listed property"},
    {"-M  --generate-tags", "generate monitor tags for IP device lines (set by default)"},
    {"-N  --nodes --servers", "list of nodes ( or servers ) for the command"},
    {"-L  --debug", "enable high level debugging mode and printing to the log file"},
    {"-P  --heartbeat-id", "heartbeat ID to use for heartbeat command"},
    {"-S  --tag", "service to tag disc heartbeat"},
    {"-T  --show-prop-info", "print timestamps and reference value for a read/listed property"},
    {"-V  --version", "print version number & build date then exit"},
    {"-W", "save the -d and -t flags to the qzmcdb settings file"},
};

// The switch column of a help line is this wide.
constexpr std::size_t SWITCH_COLUMN = 23;

}  // namespace

// Builds one help line as a tab, the switch column padded to SWITCH_COLUMN, and the description.
// It stands outside the unnamed namespace so that other units can call it while the table stays
// private here. No newline is added, so ending the line is left to the caller.
std::string cdb_cli_switch_line(int s)
{
    // Both bounds are checked because s is a plain int and is used as an array index next;
    // swi_COUNT itself is already one past the last row. An identifier outside the range gives an
    // empty string and not an error.
    if (s < 0 || s >= swi_COUNT)
        return "";
    // A std::string copy is taken because the table is constant and the padding has to be appended
    // to something that can grow.
    std::string column = switch_texts[s].column;
    // The test must come before the subtraction: both sizes are unsigned, so a column longer than
    // 23 would wrap to a huge count and append would throw. "-a  --all" has 9 characters and gets
    // 14 blanks; the longest columns, such as "-N  --nodes --servers", have 21 and get 2. A new
    // column of 23 or more characters would be printed unpadded, with the description touching it.
    if (column.size() < SWITCH_COLUMN)
        column.append(SWITCH_COLUMN - column.size(), ' ');
    // Starting with the std::string column makes each + a string concatenation; the tab literal
    // and the description pointer could not be added to each other directly.
    return "\t" + column + switch_texts[s].description;
}

// Turns a table row into a CLICmd that owns its texts, so the caller may change or keep the record
// without touching the table. Each call builds the strings and the vector again.
CLICmd CDB_CLI::get_cmd_obj(int i) const
{
    // The range tests come first so that the table is read only with a valid index. Testing below
    // 1 covers negative numbers and the first marker; the empty name catches the later markers,
    // such as break_hbt at 34. The value cmd_COUNT, which get_cmd_id gives for an unknown word,
    // also ends here, so its result can be passed in without a check. A caller recognises the
    // empty record by its empty cmdName.
    if (i < 1 || i >= cmd_COUNT || command_texts[i].name[0] == '\0')
        return CLICmd();
    // A reference is enough because the table has static storage and outlives the call.
    const CommandText &t = command_texts[i];
    std::vector<std::string> args;
    // The range-for ends after the array's four entries, which is what stops it for the rows that
    // have no null entry.
    for (const char *line : t.args) {
        // The first null marks the end of the lines given, so ga-bo (10) yields two entries. An
        // empty literal is not null: gr-name (2) yields one entry that is an empty string, which
        // keeps a command without parameters distinct from a marker, whose list is empty.
        if (line == nullptr)
            break;
        // Constructs the string in place from the pointer, which is why the null test has to come
        // before it.
        args.emplace_back(line);
    }
    // The two pointers become std::strings for the constructor's by-value parameters, which it
    // then moves into the members.
    return CLICmd(t.name, args, t.help);
}

// Works on its by-value parameter, so the caller's string is left as it was. For example,
// "sg-mp-pool" gives "sg_mp_pool", and a word without dashes comes back the same.
std::string CDB_CLI::get_alt_cmd(std::string s) const
{
    // The loop variable is a reference so that the assignment changes the string itself and not a
    // copy of the character.
    for (char &c : s)
        if (c == '-')
            c = '_';
    // The length never changes, as each dash is replaced by exactly one character.
    return s;
}

// Compares a typed word with one table name. The comparison is exact: case matters, and
// abbreviations are not accepted.
bool CDB_CLI::valid_cmd_str(const std::string &input, const std::string &cmd) const
{
    // Only the table name is converted, never the input, so a word must use one spelling
    // throughout: "sg-mp-pool" and "sg_mp_pool" both match that command, but "sg-mp_pool" matches
    // neither. The conversion runs only when the direct comparison fails.
    return input == cmd || input == get_alt_cmd(cmd);
}

// Searches the table from the top and returns the row number as the identifier, so the first
// matching row wins. A new command's name must therefore differ from each earlier one in both
// spellings, or it could not be reached.
int CDB_CLI::get_cmd_id(std::string str) const
{
    // This must come before the search: an empty word would equal the empty name of row 0 and be
    // reported as break_gbl, a marker, instead of as no command.
    if (str.empty())
        return cmd_COUNT;
    // Markers are walked like other rows. Each name is turned into a temporary std::string for
    // valid_cmd_str, so the table must not contain a null name. The cost is one pass over at most
    // cmd_COUNT rows, 143 at present.
    for (int i = 0; i < cmd_COUNT; i++) {
        // A marker's name is empty and never equals a non-empty word.
        if (valid_cmd_str(str, command_texts[i].name))
            return i;
    }
    // This value is one past the last row, so it must not be used as a table index; get_cmd_obj
    // tests for it.
    return cmd_COUNT;
}

// Hiding does not disable a command: get_cmd_id still finds these words and get_cmd_obj still
// returns their texts. The table has no flag for it, so a further command to be left out must be
// added to the expression here.
int CDB_CLI::cmd_hidden(int cmd) const
{
    // The bool converts to 1 or 0. No range check is needed because cmd is only compared, so
    // markers, cmd_COUNT and stray numbers simply give 0.
    return cmd == cmd_rename_node || cmd == cmd_import_db || cmd == cmd_vw || cmd == cmd_vr;
}

}  // namespace qzmcdb
