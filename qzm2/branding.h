// Product-name and release overrides read at daemon start-up.
//
// These never fail the start: any problem with a file leaves the default.
#pragma once

// Declarations only; branding.cpp holds the tokenizer itself.
#define JSMN_HEADER
#include <jsmn.h>

// The product name from a JSON file with a top-level or nested string key
// "productName" whose value is a string. Returns a malloc'd copy the caller
// frees, or null when the file is absent, empty, larger than 32768 bytes,
// does not tokenise, or holds no such key.
char *read_branding(const char *path);

// The value of the first string key `key` (exact length and case) whose value
// is a string token, as a malloc'd copy; null when there is none.
char *find_token_string(const char *text, const jsmntok_t *tokens, int count, const char *key);

// The first line of a file: at most 511 bytes read, cut at the first line
// feed and then at the first carriage return. Returns a malloc'd copy, or
// null for an unreadable or empty file.
char *get_string_from_file(const char *path);

// config.release_version := first line of etc/.release, else of
// etc/.qzmrelease, else unchanged.
void get_qzmrelease();
