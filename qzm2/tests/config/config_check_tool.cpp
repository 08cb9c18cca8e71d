// Test helper: runs the check of `qzmmon -c FILE` alone, for the file suite
// while the daemon program is not built in this tree.
#include "config_check_mode.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3 || argv[1][0] != '-' || argv[1][1] != 'c') {
        fprintf(stderr, "usage: %s -c FILE\n", argv[0]);
        return 1;
    }
    return config_check_mode(argv[2]);
}
