// The drive retire and unretire requests (procedures 50 and 51): another
// node asks this node's fault manager to retire or bring back a device.
#ifndef LUNWARD_SERVER_SERVER_RETIRE_H
#define LUNWARD_SERVER_SERVER_RETIRE_H

#include "lunward/lib/lunward_types.h"

// 50 and 51: publish a retire or unretire request for the device path to
// this node's fault manager; 0 when published, else 1.
int lunward_local_retire_drive(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);
int lunward_local_unretire_drive(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);
int lunward_local_retire_or_unretire_drive(lunward_handle_t *handle, boolean_t retire);
// Appends the formatted text as it is to the sync library's log file;
// nothing happens when the file cannot be opened.
void lunward_write_log_entry(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif
