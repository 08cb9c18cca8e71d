// MD5 sums of whole files, as the nodes compare them before and after a
// copy: 32 lower-case hexadecimal digits.
#ifndef LUNWARD_LIB_RSYNC_MD5_H
#define LUNWARD_LIB_RSYNC_MD5_H

#define RSYNCQZ_MD5_TEXT_SIZE 33

// The sum of the file at path, in a static buffer that the next call
// overwrites; null (errno set) when the file cannot be opened or read.
const char *rsyncqz_md5_file(const char *path);
// The sum of what is left to read on fd, into text; 0 or an errno value.
int rsyncqz_md5_fd(int fd, char text[RSYNCQZ_MD5_TEXT_SIZE]);

#endif
