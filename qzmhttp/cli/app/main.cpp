// vnqli: the operator's command line for the cluster's REST API.
#include "vnqli.h"

int main(int argc, char **argv)
{
    return vnqli::run(argc, argv);
}
