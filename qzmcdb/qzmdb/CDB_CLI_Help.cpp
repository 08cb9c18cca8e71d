// Help and listing output of the command line, on standard output.
//
// Every line ends with std::endl: the program's output is often read by
// scripts through a pipe, and a line must be there before the next step
// of a run reports anything on standard error.
#include "qzmdb/CDB_CLI.h"

#include <iomanip>
#include <iostream>

#include "cdb_cli_internal.h"
#include "cdb_log.h"

namespace qzmcdb {

namespace {

const char *section_heading(int marker)
{
    switch (marker) {
    case break_gbl: return "[GLOBAL COMMANDS]";
    case break_hbt: return "[HEARTBEAT COMMANDS]";
    case break_srv: return "[SERVICE COMMANDS]";
    case break_priority: return "[CONFIG 'PRIORITY' COMMANDS]";
    case break_config: return "[CONFIG FILE/STATUS COMMANDS]";
    case break_props: return "[CUSTOM PARAMETER COMMANDS]";
    default: return "";
    }
}

}  // namespace

void CDB_CLI::get_cmd_help(CLICmd c) const
{
    if (c.cmdHelp.empty())
        return;
    // The left adjustment stays set on the stream, as callers have always
    // seen it; cmd_line gives the stream's flags back at the end of a run.
    std::cout << "\t" << std::left << std::setw(16) << c.cmdName << " " << c.cmdHelp << std::endl;
}

void CDB_CLI::get_cmd_syntax(CLICmd c) const
{
    for (const std::string &line : c.cmdArgs) {
        if (c.cmdHelp.empty())
            continue;
        std::cout << "\t" << c.cmdName << " " << line << std::endl;
    }
}

int CDB_CLI::print_cmd(std::string str) const
{
    int id = get_cmd_id(str);
    if (id == cmd_COUNT) {
        log_error("CDB_CLI::print_cmd()", "cannot find command '" + str + "'");
        return CDB_CLI_CMDUNKNOWN;
    }
    CLICmd c = get_cmd_obj(id);
    std::cout << " Info: " << std::endl;
    get_cmd_help(c);
    std::cout << std::endl;
    std::cout << " Syntax:" << std::endl;
    get_cmd_syntax(c);
    std::cout << std::endl;
    return CDB_OK;
}

void CDB_CLI::print_cmd_list() const
{
    std::cout << "qzmcdb: [switches] [command] [<parameters>]" << std::endl;
    std::cout << std::endl;
    std::cout << "commands:" << std::endl;
    for (int i = 0; i < cmd_COUNT; i++) {
        if (cmd_hidden(i))
            continue;
        CLICmd c = get_cmd_obj(i);
        if (c.cmdName.empty()) {
            if (i != break_gbl)
                std::cout << std::endl;
            std::cout << "\t" << section_heading(i) << std::endl;
            std::cout << std::endl;
        } else {
            get_cmd_help(c);
        }
    }
    std::cout << std::endl;
    std::cout << "switches:" << std::endl;
    for (int s = 0; s < swi_COUNT; s++)
        print_switch_help(s);
}

void CDB_CLI::print_switch_help(int s) const
{
    std::cout << cdb_cli_switch_line(s) << std::endl;
}

void CDB_CLI::check_db_status() const
{
    std::cout << " SQLITE3 : " << std::flush;
    std::cout << "DISABLED" << std::endl;
}

}  // namespace qzmcdb
