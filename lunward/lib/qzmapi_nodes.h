// The cluster's node list and the local-node test, asked of the cluster
// monitor through the client API.
#ifndef LUNWARD_LIB_QZMAPI_NODES_H
#define LUNWARD_LIB_QZMAPI_NODES_H

// Number of nodes the monitor at host lists (0 when none or unreachable);
// the API's last error through api_error.
int lunward_qzmapi_get_node_count(const char *host, int *api_error);
// Fills names (capacity entries) with new copies; returns how many.
int lunward_qzmapi_list_nodes(char **names, int capacity, const char *host);
// A new array of new names and its count; null and 0 when there are none.
void lunward_qzmapi_count_and_list_nodes(char ***names, const char *host, int *count);
void lunward_qzmapi_list_nodes_free(char **names, int count);
bool lunward_qzmapi_is_local_node(const char *name);
// The API's message for an error code; stays valid after the call.
const char *lunward_qzmapi_strerror(int api_error);

#endif
