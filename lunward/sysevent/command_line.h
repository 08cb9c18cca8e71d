// The command line of qzmsyseventd: its record, the request words and the
// parser that also carries out the one-shot options in the order given.
#ifndef LUNWARD_SYSEVENT_COMMAND_LINE_H
#define LUNWARD_SYSEVENT_COMMAND_LINE_H

#include "lunward/lib/lunward_types.h"

typedef enum event_request_types_enum {
    QZREQUESTEVENT_undef = 0,
    QZREQUEST_PGW_SYSCONFIG = 1,
    QZREQUEST_PGW_PUBLICEVENT = 2,
    QZREQUEST_PGW_COMSTAREVENT = 3,
    QZREQUEST_QZM_PUBLICEVENT = 4,
    QZREQUEST_PGW_ZPOOL_IMPORT = 5,
    QZREQUEST_PGW_ZPOOL_EXPORT = 6,
    QZREQUEST_PGW_S3_EVENT = 7,
    QZREQUEST_SYNC_FILE = 8,
    QZREQUEST_PGW_VIP_ADD = 9,
    QZREQUEST_PGW_VIP_REMOVE = 10,
    QZREQUEST_PGW_VIP_MODIFY = 11,
} event_request_types_enum_t;

typedef struct event_request_types {
    const char *event_name;
    event_request_types_enum_t event_type;
} event_request_types_t;

extern const event_request_types_t QZEventMan_request_words[11];

typedef struct QZEventMan_cmd_line_args_s {
    int argc;
    char **argv;
    char *comstar_name;
    char *comstar_arg;
    char *comstar_object_type;
    char *comstar_removed_members;
    char *filename;
    char *operation;
    char *operation_state;
    char *qzmevent_log_level;
    char *qzmevent_log_type;
    char *sync_file_local;
    char *sync_file_remote;
    char *zpool;
    char *service;
    char *vip_name;
    char *vip_address;
    char *vip_interface;
    char *vip_iptype;
    boolean_t immediate_delivery;
    boolean_t deliver_always;
    boolean_t batch_mode;
    boolean_t all_nodes;
    event_request_types_enum_t located_request;
} QZEventMan_cmd_line_args_t;

QZEventMan_cmd_line_args_t *QZEventMan_alloc_cmd_line_args_t(void);
void QZEventMan_free_cmd_line_args_t(QZEventMan_cmd_line_args_t *args);

#define QZEVENTMAN_DEFAULT_QUEUE_INTERVAL 10

// What the parse leaves for the role chosen after it.
typedef struct QZEventMan_start_values_s {
    char *nodes;           // -n, owned; null when absent
    int queue_interval;    // -q
    int list_count;        // number of -l
    int debug_level;       // -D, never below 0
    int first_payload;     // index of the first word after the options
} QZEventMan_start_values_t;

// Parses argv, carrying out each one-shot option when it is reached.
// Returns -1 when the program goes on to its role, else the exit status the
// program ends with.
int QZEventMan_parse_command_line(int argc, char **argv, QZEventMan_cmd_line_args_t *args,
                                  QZEventMan_start_values_t *values);
void QZEventMan_print_help(void);
void QZEventMan_print_version(void);
const char *QZEventMan_get_version(void);
const char *QZEventMan_get_build_date(void);

#endif
