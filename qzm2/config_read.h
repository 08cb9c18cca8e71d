// Reading a configuration file: the parse that builds the model, the checks
// and derived state that follow a clean parse, and the built-in bootstrap
// configuration.
//
// A parse runs once per process (the daemon's model lives until exit). Every
// error is reported on standard error as "file:line: message: `token'" and
// counted; a file with any error is refused as a whole.
#ifndef QZM2_CONFIG_READ_H
#define QZM2_CONFIG_READ_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "model.h"
#include "monitor_expr.h"

// The one entry through which the daemon reads a configuration file: parse,
// then (when clean) the checks of the whole model and the derived tables.
// Returns 0 when the file is good, the number of errors found, or a negative
// number when the file could not be read at all. Use_shared_memory 0 builds
// the status pool in ordinary memory (the -c check); copy_config_file, when
// not null, receives a copy of the file's text.
int get_config_info(const char *Filename, int Use_shared_memory, FILE *copy_config_file);

// Opens Filename and parses it (see read_config_stream).
int read_config_file(const char *Filename, int Use_shared_memory, FILE *copy_config);
// Parses an open stream: -1 without a stream, else the number of errors
// reported (0: good). Computes the file's CRC-16 and SHA-1 first.
int read_config_stream(FILE *stream, const char *Filename, int Use_shared_memory, FILE *copy_config);
// Reads `file` to its end: returns its CRC-16 and stores its SHA-1 in
// digest (20 bytes, *digest_length set to 20 when computed), as a parse
// computes them (the heartbeat cipher's key derives from both).
uint16_t crc_and_digest_file(FILE *file, unsigned char *digest, int *digest_length);
// Parses the built-in bootstrap configuration (one local machine named after
// this host, bootstrap mode, nothing else): -1 when it cannot be prepared,
// else the result of read_config_stream. The third argument is not used.
int force_bootstrap_config(int Use_shared_memory, FILE *copy_config, const char *old_config_file_name);

// The checks after a clean parse; each returns its count of errors.
int check_config_info();
unsigned link_heartbeats();
void link_local_services();
unsigned check_service_heartbeats();
unsigned make_relay_monitor_table();
int process_config_file_info();

// The machine of that name in the configuration, or null.
st_machine *find_machine(const char *name);
// The monitor variable of that name, or null.
Monitor_symtab_node *find_monitor_symbol(const char *name);

// The symbol node of the fibre-channel monitor ("_FCDEV_MONITOR"), null when
// it is not configured; the constant every tag is bound to until the
// interface monitor binds the local ones.
extern Monitor_symtab_node *fcmon_expression_node;
extern TF *monitor_symtab_node_foreward_reference;

// Hooks set by the daemon before it parses etc/config; null in a check.
// Makes config.local_status_mem a SysV segment (key 6969) of `bytes`, with
// its messages; exits on failure. Called once the machine sections are read,
// only when Use_shared_memory is non-zero (else the pool is ordinary memory).
extern int (*config_create_shared_status_pool)(size_t bytes);
// Makes the tagged-interface segment and binds the local tags; called at the
// end of get_config_info. Null: the tags stay unknown.
extern void (*config_tagged_interface_setup)(int Use_shared_memory);

// How the parser resolves an IPv4 address text (a MACHINE address, a VIA
// relay): the utility library's do_gethost by default. Tools that must not
// touch the name service (fuzzing) put a numeric-only resolver here.
struct hostent;
extern struct hostent *(*config_gethost)(const char *host_string, int reverse_lookup);

// Whether the parse looks at this machine's files (a NORLITH_NOTIFY line must
// name an existing file). True for the daemon and `qzmmon -c`; the check of a
// text meant for another machine (config_check_text) turns it off.
extern bool config_check_local_files;

// The size of the status pool for a node with `local_disc_heartbeats` disc
// heartbeats and an event queue of `eventq_size` bytes.
size_t status_pool_size(int local_disc_heartbeats, size_t eventq_size);
// The next piece of the status pool on an 8-byte boundary (the pool itself
// rounds pieces to 4 bytes only); null when the pool has no room left.
void *status_pool_grab_aligned(size_t bytes);
// Room kept in the status pool for one local instance record.
constexpr size_t status_pool_instance_room = 312;

// The largest configuration file read (a check and the daemon alike): far
// beyond any real cluster's, and a bound on a file that is mostly a hole.
constexpr long long config_file_size_limit = 16LL << 20;

#endif
