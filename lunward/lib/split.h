// Splitting a text into words and joining words into a list.
#ifndef LUNWARD_LIB_SPLIT_H
#define LUNWARD_LIB_SPLIT_H

// A NULL-terminated array of new words, or null for a null text or without
// memory (then nothing stays allocated).
char **lunward_split_and_lstrip(const char *text, char separator, char strip);
char **lunward_free_split(char **words);  // returns null
// Joins the non-null entries (count > 0: the first count; else up to the
// first null) with separator (", " when null); a new text.
char *lunward_array_to_list(char **array, int count, const char *separator);

#endif
