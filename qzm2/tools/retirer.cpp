// retirer: retires a device (run as "retirer") or unretires it (run under
// any other name), for the service scripts that fence a failed disc.
#include "device_retire.h"
#include "qzmlib/find_basename.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    const char *program = find_basename(argv[0]);
    if (argc != 2) {
        printf("Usage: %s <device>\n", program);
        return 1;
    }
    int retire = strcmp(program, "retirer") == 0;
    int rc = QZEventMan_device_retire(argv[1], retire);
    if (rc != 0) {
        fprintf(stderr, "Failed %d - %s\n", rc, strerror(rc));
        return 1;
    }
    fputs(retire ? "retired OK\n" : "unretired OK\n", stderr);
    return 0;
}
