// The options of the itadm-style sub-commands, shared by their parser and
// by the masking of secrets in the logged command line.
#ifndef LUNWARD_CMD_FRONT_ITADM_OPTIONS_H
#define LUNWARD_CMD_FRONT_ITADM_OPTIONS_H

typedef struct lunward_itadm_option_s {
    const char *name;   // long name without "--"; null ends the table
    bool has_argument;
    char letter;
    bool secret;        // its value is a CHAP or RADIUS secret
} lunward_itadm_option_t;

extern const lunward_itadm_option_t lunward_itadm_options[];
extern const char lunward_itadm_short_options[];

// The row of a short option letter, or null.
const lunward_itadm_option_t *lunward_itadm_find_letter(char letter);

#endif
