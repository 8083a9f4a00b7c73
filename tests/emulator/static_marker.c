/* A statically linked program that no preload can reach: creates the file
   named by its argument. */
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc > 1) {
        FILE* f = fopen(argv[1], "w");
        if (f != NULL)
            fclose(f);
    }
    return 0;
}
