/* pack_tree PACKAGE SOURCE: packs SOURCE through nuboDevCreatePackage and prints the result. */
#include <stdio.h>

#include "tarn_device.h"

int main(int argc, char **argv) {
    uint32_t result;
    if (argc != 3) {
        fprintf(stderr, "usage: pack_tree PACKAGE SOURCE\n");
        return 2;
    }
    result = nuboDevCreatePackage(argv[1], argv[2]);
    printf("0x%08lX\n", (unsigned long)result);
    return 0;
}
