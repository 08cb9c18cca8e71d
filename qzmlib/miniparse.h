// name=value lines read into a caller's table of typed parameters. Programs
// outside the system read small settings files with it; no program of ours
// links it.
#ifndef QZMLIB_MINIPARSE_H
#define QZMLIB_MINIPARSE_H

// Parameter types and the parser's results share one number space, so a
// result is either an index (0 or more) into the table or one of these.
enum value_codes {
    v_end = 10000,            // ends the table; as a result: unknown parameter
    v_internal_error = 10001,
    v_comment = 10002,
    v_missing_delimiter = 10003,
    v_line_too_long = 10004,
    v_bad_number = 10005,
    v_int = 10006,
    v_long = 10007,
    v_string = 10008,
};

// One parameter: where its value goes (an int, a long, or a char * that
// receives a new malloc'd copy owned by the caller; an earlier copy is not
// freed). description and required_field are the caller's; the parser does
// not read them.
struct values {
    enum value_codes type;
    void *value;
    const char *name;
    const char *description;
    int required_field;
};

// Reads "name = value" (the first '=' separates; the value's first token
// counts, quotes group blanks). Result: the index of the record that took the
// value, or a value_codes result.
int miniparse_line(const struct values *table, const char *line);
// The text of a miniparse_line result code.
const char *miniparse_error(int code);

#endif
