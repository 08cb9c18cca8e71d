// The cluster's password file: one line per user, "name:text\n", where text
// is the stored form of the password's SHA-1 digest (digest_text.h). The
// reader loads it into the process-wide table `pfile`.
#ifndef QZMLIB_PASSWD_FILE_H
#define QZMLIB_PASSWD_FILE_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#define QZM_PASSWD_FILE "/opt/VNQ/QZM-5/etc/passwd"

struct qzm_passwd {
    char user[16];  // at most 15 characters; empty marks a deleted entry
    char pass[36];  // the stored text, at most 35 characters
};

struct qzm_pass_file {
    int file_read;        // the table holds a complete read of the file
    int write_needed;     // for tools; the reader never touches it
    long max_entries;     // capacity: the file's lines plus 1000
    long used_entries;
    qzm_passwd *entry;    // owned by pfile
    struct stat statbuf;  // the file as it was when last read
};

extern qzm_pass_file pfile;
extern int password_file_created;  // times the reader created the file

enum read_password_file_error {
    pwf_ok = 0,
    pwf_create = 1,
    pwf_open = 2,
    pwf_mem = 3,
    pwf_read = 4,
    pwf_toobig = 5,
    pwf_symlink = 6,
    pwf_maxerr = 7,
};

// Loads the file (null: QZM_PASSWD_FILE) into pfile; a non-zero Create makes
// a missing file (empty, mode 0600). An unchanged file (size and mtime) that
// was read completely before is not read again. A symbolic link is refused.
int read_password_file(const char *filename, int Create);
// printf format for a code, with one %s for strerror(errno) where it has one.
const char *pwd_file_err(int Error);
// Index of the first entry whose user equals User exactly, or -1.
long find_entry(const char *User);
// SHA-1 of length bytes of Password as five words into Digest; returns 5.
int hash_password(uint32_t *Digest, const char *Password, int length);
// Newlines from the stream's position to its end.
long count_lines(FILE *fp);

#endif
