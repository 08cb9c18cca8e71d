// mtimecho: the current time, or files' modification times, in seconds since
// the epoch, for scripts that compare ages without date arithmetic.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

int main(int argc, char **argv)
{
    if (argc < 2) {
        printf("%ld\n", static_cast<long>(time(nullptr)));
        return 0;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        int rc = stat(argv[i], &st);
        if (rc != 0) {
            printf("Failed to stat file %s (return code %i)\n", argv[i], rc);
            status = 1;
            if (argc == 2)
                printf("%d\n", rc);
            continue;
        }
        if (argc == 2)
            printf("%ld\n", static_cast<long>(st.st_mtime));
        else
            printf("%s: %ld\n", argv[i], static_cast<long>(st.st_mtime));
    }
    return status;
}
