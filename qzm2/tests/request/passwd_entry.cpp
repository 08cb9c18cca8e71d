// Test helper: prints the password-file line for a user and password
// ("user:stored-text"), so system tests can write etc/passwd without a
// password tool. The cipher is keyed from the key file given (a test host's
// etc/.passwd_key seen from outside; a missing file means the built-in key),
// else as this machine's programs key it.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qzmlib/blowfish.h"
#include "qzmlib/digest_text.h"
#include "qzmlib/passwd_file.h"

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s user password [key-file]\n", argv[0]);
        return 2;
    }
    uint32_t digest[5];
    hash_password(digest, argv[2], static_cast<int>(strlen(argv[2])));
    if (argc == 4) {
        if (setup_blowfish_from(argv[3]) < 0)
            return 1;
    } else {
        setup_blowfish(0);
    }
    char text[40];
    digest_to_ascii(text, digest, 5);
    printf("%s:%s\n", argv[1], text);
    return 0;
}
