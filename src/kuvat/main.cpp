// kuvat: the backup and restore command that the management agent starts
// once per operation.
#include "src/kuvat/kv_main.h"

int main(int argc, char **argv)
{
    return kuvat_main(argc, argv);
}
