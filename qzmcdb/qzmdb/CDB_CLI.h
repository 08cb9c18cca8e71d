// The command-line object `cli` of the cluster database: one command of the
// `qzmcdb` program per `cmd_line` call, its exit status a cdb_error_enum code.
//
// The same object serves the program and the Python module, and the library
// reads three of its settings (database type, verbose level, single-node
// flag) while it is loading: the object is therefore constant-initialised,
// and everything that cannot be (the long-option name maps, the text tables)
// is built on first use, never by a constructor.
//
// Units: CDB_CLI.cpp (the object), CDB_CLI_Commands.cpp (the command table
// and word lookup), CDB_CLI_Help.cpp (help and listing output),
// CDB_CLI_Options.cpp (switches and the positional scan),
// CDB_CLI_Settings.cpp (the settings file), CDB_CLI_Dispatch.cpp (the run
// and its output handlers).
#ifndef QZMCDB_CDB_CLI_H
#define QZMCDB_CDB_CLI_H

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qzmcdb {

// Database types the library can work on; SQLite is the only one.
enum db_selection { SQLITE3 = 0 };

// Command identifiers. A break_ marker stands just before its section's
// commands; cmd_COUNT also stands for a word that names no command.
enum cli_commands {
    break_gbl = 0,
    cmd_ga_name,
    cmd_gr_name,
    cmd_gg_name,
    cmd_ga_desc,
    cmd_gr_desc,
    cmd_gg_desc,
    cmd_ga_ident,
    cmd_gr_ident,
    cmd_gg_ident,
    cmd_ga_bo,
    cmd_gr_bo,
    cmd_gg_bo,
    cmd_ga_pt,
    cmd_gr_pt,
    cmd_gg_pt,
    cmd_ga_rt,
    cmd_gr_rt,
    cmd_gg_rt,
    cmd_ga_en,
    cmd_gr_en,
    cmd_gg_en,
    cmd_ga_ipd,
    cmd_gr_ipd,
    cmd_gg_ipd,
    cmd_ga_fcd,
    cmd_gr_fcd,
    cmd_gg_fcd,
    cmd_ga_hto,
    cmd_gr_hto,
    cmd_gg_hto,
    cmd_ga_nc,
    cmd_gr_nc,
    cmd_gg_nc,
    break_hbt = 34,
    cmd_hg_nodes,
    cmd_ha_net,
    cmd_hr_net,
    cmd_hg_net,
    cmd_hl_net,
    cmd_ha_serial,
    cmd_hr_serial,
    cmd_hg_serial,
    cmd_hl_serial,
    cmd_ha_disc,
    cmd_hr_disc,
    cmd_hg_disc,
    cmd_hl_disc,
    cmd_hr_srv,
    cmd_hl_link,
    cmd_hl_ids,
    cmd_hr_link,
    cmd_hg_id_net,
    cmd_hg_id_serial,
    cmd_hg_id_disc,
    cmd_hg_name,
    cmd_ha_name,
    cmd_hr_name,
    break_srv = 58,
    cmd_sg_svcs,
    cmd_sa_vip,
    cmd_sr_vip,
    cmd_sg_vip,
    cmd_sg_vips,
    cmd_sa_opt,
    cmd_sr_opt,
    cmd_sg_opt,
    cmd_sa_mask,
    cmd_sr_mask,
    cmd_sg_mask,
    cmd_sa_desc,
    cmd_sr_desc,
    cmd_sg_desc,
    cmd_sa_it,
    cmd_sr_it,
    cmd_sg_it,
    cmd_sa_rt,
    cmd_sr_rt,
    cmd_sg_rt,
    cmd_sa_mp,
    cmd_sr_mp,
    cmd_sg_mp,
    cmd_sg_mp_pool,
    cmd_sl_mp,
    cmd_sa_azp,
    cmd_sr_azp,
    cmd_sl_azp,
    cmd_sa_env,
    cmd_sr_env,
    cmd_sg_env,
    cmd_sa_guid,
    cmd_sr_guid,
    cmd_sg_guid,
    cmd_sg_ipd,
    cmd_sg_eipd,
    cmd_sa_ipdl,
    cmd_sr_ipdl,
    cmd_sg_ipdl,
    cmd_sa_dipdl,
    cmd_sr_dipdl,
    cmd_sg_dipdl,
    cmd_sa_fcdl,
    cmd_sr_fcdl,
    cmd_sg_fcdl,
    cmd_sa_dfcdl,
    cmd_sr_dfcdl,
    cmd_sg_dfcdl,
    cmd_sa_stype,
    cmd_sr_stype,
    cmd_sg_stype,
    cmd_rename_node,
    cmd_sr_serv,
    break_priority = 112,
    cmd_pl_svc,
    cmd_pa_svc,
    cmd_pr_svc,
    cmd_pg_svc,
    cmd_pl_svr,
    cmd_pa_svr,
    cmd_pr_svr,
    cmd_pg_svr,
    break_config = 121,
    cmd_config_preview,
    cmd_config_make,
    cmd_file_to_db,
    cmd_import_db,
    cmd_db_status,
    cmd_valid_db,
    break_props = 128,
    cmd_create,
    cmd_read,
    cmd_update,
    cmd_delete,
    cmd_list_props,
    cmd_config_reset,
    cmd_cluster_reset,
    cmd_desc,
    cmd_create_cmt,
    cmd_read_cmt,
    cmd_update_cmt,
    cmd_delete_cmt,
    cmd_vw,
    cmd_vr,
    cmd_COUNT
};

// The documented switches, in the order of the listing.
enum cli_cmd_switches {
    swi_a,
    swi_b,
    swi_d,
    swi_e,
    swi_f,
    swi_g,
    swi_i,
    swi_l,
    swi_m,
    swi_n,
    swi_p,
    swi_r,
    swi_s,
    swi_t,
    swi_v,
    swi_w,
    swi_x,
    swi_y,
    swi_B,
    swi_C,
    swi_D,
    swi_E,
    swi_H,
    swi_I,
    swi_M,
    swi_N,
    swi_L,
    swi_P,
    swi_S,
    swi_T,
    swi_V,
    swi_W,
    swi_COUNT
};

// Long switches without a value.
enum long_arg_ids {
    LARG_BATCH = 0, LARG_GROUP, LARG_VERBOSE, LARG_BRIEF, LARG_PAIR, LARG_ALL,
    LARG_INET4, LARG_IPV4, LARG_INET6, LARG_IPV6, LARG_USEPRIMARY, LARG_DEBUG,
    LARG_DISABLELOCKING, LARG_GENERATETAGS, LARG_QUIET, LARG_SHOWPROPDESC,
    LARG_SHOWPROPINFO, LARG_COMPACT, LARG_SILENT, LARG_VERSION
};

// Long switches that take a value.
enum long_arg_req_ids {
    LARG_FILE = 0, LARG_HELP, LARG_NETMASK, LARG_VIP, LARG_FLOATNAME, LARG_NODE,
    LARG_SERVER, LARG_NODES, LARG_SERVERS, LARG_INTERFACE, LARG_NIC, LARG_TAG,
    LARG_DEVICE, LARG_PATH, LARG_HEARTBEATID
};

// What a batch of property words does.
enum cmd_action { CMD_WRITE = 0, CMD_UPDATE = 1, CMD_DELETE = 2 };

// The short-option string of the parser and the positional scan.
extern const char *const optionStr;

// One command: its word, its syntax lines (one empty line for a command
// without parameters) and its help text; all empty for a section marker.
class CLICmd {
public:
    CLICmd() = default;
    CLICmd(std::string name, std::vector<std::string> args, std::string help)
        : cmdName(std::move(name)), cmdArgs(std::move(args)), cmdHelp(std::move(help))
    {
    }

    std::string cmdName;
    std::vector<std::string> cmdArgs;
    std::string cmdHelp;
};

template <std::size_t N>
std::vector<std::string> arrToVec(const std::string (&arr)[N])
{
    return std::vector<std::string>(arr, arr + N);
}

class CDB_CLI {
public:
    constexpr CDB_CLI() = default;

    // The selected database type (a db_selection value).
    int getSelectedDB();
    // Reports "Unsupported DB type selected" under `trace` (or under
    // "CDB_CLI::handle_unsupported_db()" when empty), leaves CDB_UNKNOWN_DB
    // (10) as the last result code and returns CDB_UNSUPPORTEDDB (11).
    int handle_unsupported_db(std::string trace);

    // --- the run ----------------------------------------------------------
    // Runs one command line (word 0 the program name) and returns its
    // result code. Every call starts from the constructor's values, and a
    // silent run hands standard output and error back when it ends, so
    // repeated calls in one process behave like separate runs. The switches
    // -B, -E, -H, -V and -W end the process.
    int cmd_line(int argc, char **argv);
    // "" prints nothing and gives CDB_CLI_EMPTY (3); else the line and 0.
    int string_handler(std::string s) const;
    // {} prints nothing and gives 3; else one element a line and 0.
    int vector_handler(std::vector<std::string> v) const;
    // `rc` unless the last read could not be done (the store left 23, 24,
    // 26 or 29): then that code, with a message naming the database and the
    // cause. An empty answer is "unset" only when the read itself worked.
    int read_outcome(int rc) const;
    // True when no word follows the command and every syntax form of it
    // starts with a required word.
    bool lacks_required_words() const;
    // 0 when the command reads nothing or its database can be read; else
    // the code of what is wrong, with its message (see the dispatcher).
    int check_readable_database() const;
    // Prints the help of the command `str` and gives CDB_CLI_NOARG (4).
    int cmd_handler(std::string str) const;

    // --- the command set (no member is read or changed) -------------------
    // A new record; the empty record for a marker or an id outside 1..142.
    CLICmd get_cmd_obj(int i) const;
    // `s` with every '-' written as '_'.
    std::string get_alt_cmd(std::string s) const;
    bool valid_cmd_str(const std::string &input, const std::string &cmd) const;
    // The identifier of the command word (either spelling), else cmd_COUNT.
    int get_cmd_id(std::string str) const;
    // 1 for the commands the listing leaves out, else 0.
    int cmd_hidden(int cmd) const;

    // --- help and listing output (standard output) ------------------------
    void get_cmd_help(CLICmd c) const;
    void get_cmd_syntax(CLICmd c) const;
    // The help of one command: 0, or CDB_CLI_CMDUNKNOWN (2) with an error.
    int print_cmd(std::string str) const;
    void print_cmd_list() const;
    void print_switch_help(int s) const;
    void check_db_status() const;

    // --- switches, positional words, settings file -------------------------
    // Parses the switches into the fields: 0, or CDB_CLI_NOFLAGVAL (9).
    int check_opt(int argc, char **argv);
    // The words without those that are a dash and an integer.
    std::vector<char *> filter_argv(char **argv, int argc);
    // The positional words, word 0 included, as the parser leaves them.
    std::vector<char *> get_args_list(int argc, char **argv, const char *optStr);
    // {strtoint status, value} of `s`.
    std::vector<int> argint(std::string s);
    // Sets dbPathStr from the file: 0, or CDB_FILE_OPEN (14).
    int read_settings_file(std::string path);
    // Writes "DATABASE_PATH <dbPathStr>": 0, 8, 12 or 14.
    int write_settings_file(std::string path);
    // --- heartbeat listings and bulk commands --------------------------------
    // The node's heartbeat lines of `type` as the configuration file has them.
    std::vector<std::string> get_hbt_read_list(std::string dbName, int type, std::string srcNode);
    // One node's lines, or every node's: 0, or CDB_CLI_EMPTY (3) when no
    // line was printed.
    int read_hbts_cli(std::string dbName, int type, std::string srcNode);
    // The rows of kind "NET", "SERIAL" or "DISC" of one node or of every
    // node, as blocks: always 0.
    int print_formatted_hb_list(std::string dbName, std::string kind, std::string srcNode);
    // The links of `id`, or every link when empty: 0, or CDB_INVALIDTOKENS
    // (55) for a row without six fields.
    int print_linked_hb_list(std::string dbName, std::string id);
    // Each unordered pair of `nodes` once, the earlier node as source; a
    // failed pair ends that source's pass. 0, or the first failure's code.
    int net_heartbeat_bulk_cmd(std::string dbName, bool remove, std::vector<std::string> nodes,
                               std::string viaPath, std::string id);
    int serial_heartbeat_bulk_cmd(std::string dbName, bool remove, std::vector<std::string> nodes,
                                  std::string device, std::string id);
    int disc_heartbeat_bulk_cmd(std::string dbName, bool remove, std::vector<std::string> nodes,
                                std::string devicePath, int readBlock, int writeBlock, std::string svcTag,
                                std::string id);
    // "<device>:<read>:<write>" (the device may hold ':'): 0, or 55 with
    // the outputs untouched.
    int extract_disc_device_blocks(std::string arg, std::string &devicePath, int &readBlock, int &writeBlock);

    // --- service listings -------------------------------------------------------
    // Every service's vips, or the named one's: 0, 3 at the first service
    // without vips (later ones are not printed), 47 for an unknown service.
    int print_configured_vips_cli(std::string dbName, std::string service);
    int print_service_priorities(std::string dbName);
    int print_server_priorities(std::string dbName, std::string service);

    // --- property commands ---------------------------------------------------
    int list_custom_props_cli(std::string dbName, bool showTimestamps);
    int list_props_env_cli(std::string dbName, bool hideInvalid);
    int write_prop_cli(std::string dbName, std::string key, std::string value, std::string desc, std::string ref,
                       bool update);
    int write_prop_desc_cli(std::string dbName, std::string key, std::string desc);
    // The batch items are args[2] on (0 the program, 1 the command).
    int prop_batch_cmd_cli(std::string dbName, std::vector<char *> args, std::string ref, int action);

    // Names of the long switches without and with a value, by their ids.
    static const std::map<int, std::string> &longArgNames();
    static const std::map<int, std::string> &longArgReqNames();

    // --- fields (initial values are the constructor's) ----------------------
    int dbSelect = SQLITE3;
    std::string dbPathStr;
    bool dbSelectFlag = false;
    bool compactFlag = false;
    bool showDescFlag = false;
    bool dbPathFlag = false;
    bool silentFlag = false;
    int verboseFlag = 0;        // verbose level, 0..4; read by the logger
    int pairFlag = 0;
    int allFlag = 0;
    int batchFlag = 0;
    int inet4Flag = 0;
    int inet6Flag = 0;
    int usePrimary = 0;
    bool singleNodeFlag = false;  // read by the configuration writer
    bool dbLockFlag = true;
    bool monTagsFlag = true;
    bool timeStampFlag = false;
    bool envListFlag = false;
    std::string referenceOpt;
    std::string defWriteOpt;
    std::string settingsOpt;
    std::string netmaskOpt;
    std::string interfaceOpt;
    std::string nodeOpt;
    std::string hbtDevicePath;
    std::string hbtTagOpt;
    std::string hbtIdOpt;
    std::vector<std::string> nodeOptList;

    // --- per run, kept by the dispatcher -----------------------------------
    int opt_status = 0;
    std::vector<char *> argList;   // positional words; 0 program, 1 command
    unsigned argind = 1;
    std::string argindStr;         // the command word as typed
    int cmd_id = cmd_COUNT;

    // Argument n of the command (the word at argind + n), "" when absent.
    std::string arg(unsigned n) const;
    bool has_arg(unsigned n) const { return argind + n < argList.size(); }
    // 0 when the command has at most `most` words after it; else the
    // first word too many is named, the help printed, and 4 returned: a
    // number or node dropped in silence would store another change than
    // the one typed.
    int refuse_words_beyond(unsigned most) const;

private:
    // The acts of the switches that end the process.
    [[noreturn]] void exit_bootstrap();
    [[noreturn]] void exit_error_list();
    [[noreturn]] void exit_command_help(const char *word);
    [[noreturn]] void exit_version();
    [[noreturn]] void exit_write_settings();
    void log_arguments(int argc, char **argv);
    int run_command();
    // The command families, each given the run's command.
    int run_global_command();
    int run_heartbeat_command();
    int run_service_command();
    int run_config_command();
    int run_property_command();
};

extern CDB_CLI cli;

}  // namespace qzmcdb

#endif
