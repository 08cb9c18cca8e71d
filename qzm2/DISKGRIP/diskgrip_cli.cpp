// diskgrip's entry: the whole run lives in diskgrip_main and its options record.
#include "diskgrip.h"

int main(int argc, char **argv)
{
    static options_t options;
    return diskgrip_main(argc, argv, &options);
}
