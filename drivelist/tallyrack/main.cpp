/*
 * Hands the command line to tallyrack_main and returns its exit status.
 */
#include "trk_tallyrack.h"

int main(int argc, char **argv)
{
    return tallyrack_main(argc, argv);
}
