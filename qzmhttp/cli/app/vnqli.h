// vnqli, the REST API's command-line client: what the command tree, the
// login state, the transport, the prompts and the operations share.
//
// Every failure ends the run through vnqli::stop(): one dated line on
// standard error and exit status 1. Operations therefore return nothing;
// when they return, the command succeeded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "reply_json.h"

namespace vnqli {

struct Command;

// What a leaf command's operation receives: option values by long name
// (a text option not given reads as "", a switch not given as false) and
// the positional arguments.
struct Context {
    const Command *command = nullptr;
    std::string program;  // the name the program was started under
    std::vector<std::string> path;  // command names from the root, as defined
    std::map<std::string, std::string> texts;
    std::map<std::string, bool> switches;
    std::vector<std::string> args;

    std::string text(const std::string &name) const;
    bool on(const std::string &name) const;
    // Prints this command's help on standard output.
    void show_help() const;
};

using Operation = void (*)(const Context &);

// Entry: parses argv, runs one command; returns the exit status.
int run(int argc, char **argv);

// Stops the command: "YYYY/MM/DD HH:MM:SS message" on standard error,
// exit status 1.
[[noreturn]] void stop(const std::string &message);
// The same dated line on standard error; the command goes on.
void warn(const std::string &message);
// Shows the command's help, then stops with the message.
[[noreturn]] void stop_with_help(const Context &c, const std::string &message);

// Login state (in the real user's home directory from the account
// database).
std::string home_directory();  // stops when the lookup fails
std::string base_url();        // the stored base URL, or the default
// Writes a login state file whole: temporary file, mode 0600, rename.
// Returns "" or the error's text.
std::string write_state_file(const std::string &name, const std::string &content);
bool stored_cookie(std::string *name, std::string *value);

// Transport. A request's outcome: ok with the body (after the error-text
// rule), or the error's text naming method, URL and cause.
struct Result {
    bool ok = false;
    std::string body;
    std::string error;
    std::string set_cookie;  // first cookie-setting header of the reply, if any
};
struct Request {
    std::string method;  // GET, POST, PUT, DELETE
    std::string url;
    bool has_body = false;
    std::string body;
    bool send_cookie = true;
    long timeout_seconds = 0;  // 0: the method's own
};
Result perform(const Request &r);
long request_timeout(const std::string &method, const std::string &url);

// A request body as JSON text. Values come from the command line and the
// terminal, so bytes that are not UTF-8 become U+FFFD instead of ending the
// program in the JSON writer.
std::string request_body(const json &body);

// One request to base URL + path, the body (if any) written as JSON. The
// reply has passed the error-text rule (reply_or_error_envelope).
Result try_call(const std::string &method, const std::string &path, const json *body);
// The same; a failed exchange stops with its text.
std::string call(const std::string &method, const std::string &path);
std::string call(const std::string &method, const std::string &path, const json &body);
// A value placed in a path as one segment, percent-encoded. "", "." and
// ".." are refused (stop) since they would name another resource.
std::string segment(const std::string &value);

// Replies.
// Decodes and prints the reply; stops on a decoding error; exits 1 after
// printing when the reply says "error": true.
void print_reply(const std::string &bytes);
void print_decoded(const GenericInterfaceResponse &r);

// Prompts.
// Reads one line from standard input up to and including its line feed;
// false at end of input or on a read error with nothing read.
bool read_line(std::string *line);
std::string trim(const std::string &s);
// Shows the question and reads a line from the terminal without echo;
// false when standard input is not a terminal or the read fails (*line
// holds what was read).
bool read_secret(const std::string &question, std::string *line);
// Returns when the user agrees; stops otherwise.
void ask_for_confirmation(const std::string &question);
void prompt(const std::string &text);  // writes and flushes standard output

// Stops with the command's help first unless the condition holds.
void require(const Context &c, bool condition, const std::string &message);
// Asks the question unless the switch yestoall is set.
void confirm_unless_yes(const Context &c, const std::string &question);

// Splits at every separator; "" gives one empty piece.
std::vector<std::string> split(const std::string &s, const std::string &sep);
// Body of text values, in order.
json body_of(std::initializer_list<std::pair<const char *, std::string>> members);

// Operations, by the name the command tree binds.
void login(const Context &);
void logout(const Context &);

void CreateUser(const Context &);
void DeleteUser(const Context &);
void ListUsers(const Context &);
void ModifyUser(const Context &);

void CreateCluster(const Context &);
void DestroyCluster(const Context &);
void ClusterStatus(const Context &);
void StopAllClusterServices(const Context &);
void ListClusterSCSIReservs(const Context &);
void CreateDBProp(const Context &);
void GetDBProp(const Context &);
void ListDBProps(const Context &);
void DeleteDBProp(const Context &);
void ModifyBDProp(const Context &);
void CreateDockerSvc(const Context &);
void FindDockerCnt(const Context &);
void CreateHeartbeat(const Context &);
void DeleteHeartbeat(const Context &);
void ListHeartbeats(const Context &);

void GetAddresses(const Context &);
void GetInterfaces(const Context &);
void NodeAdd(const Context &);
void NodeGetAddrs(const Context &);
void NodeAllAuto(const Context &);
void NodeAllManual(const Context &);
void NodeAllStop(const Context &);
void NodeBackup(const Context &);
void NodeBackupList(const Context &);
void NodeDiscover(const Context &);
void NodeDisks(const Context &);
void NodeEvacuate(const Context &);
void NodeInfo(const Context &);
void NodeGetIfaces(const Context &);
void NodeOffline(const Context &);
void NodeOnline(const Context &);
void NodeRemove(const Context &);
void NodeReplace(const Context &);

void AutoService(const Context &);
void CreateService(const Context &);
void GetServiceInfo(const Context &);
void GetServiceInfoAll(const Context &);
void ManualService(const Context &);
void MoveService(const Context &);
void AddAdditionalPool(const Context &);
void ListAdditionalPools(const Context &);
void RemoveAdditionalPool(const Context &);
void RepairService(const Context &);
void RemoveService(const Context &);
void StartService(const Context &);
void StopService(const Context &);
void StopAllServices(const Context &);
void CreateVipService(const Context &);
void ListServiceVips(const Context &);
void RemoveVipService(const Context &);

void CreateDataset(const Context &);
void DestroyDataset(const Context &);
void ListDatasets(const Context &);
void RollbackDataset(const Context &);
void CreateZFSSnapshot(const Context &);
void ListDatasetSnapshots(const Context &);
void DestroyDatasetSnapshot(const Context &);
void CreatePool(const Context &);
void DestroyPool(const Context &);
void ListPools(const Context &);
void FindClusterablePools(const Context &);
void ExportPool(const Context &);
void ImportPool(const Context &);
void LunwardBackup(const Context &);
void LunwardRemove(const Context &);

}  // namespace vnqli
