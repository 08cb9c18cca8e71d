// Text replacer: turns every occurrence of one text into another, into a
// buffer the object owns. The daemon uses it to shorten the install directory
// in its debug lines when a product-name override is present.
#ifndef QZMLIB_SUBSTITUTE_H
#define QZMLIB_SUBSTITUTE_H

class Substitute_string_prefix {
  public:
    static const char empty_string[1];

    // The object points at both texts without copying; the caller keeps
    // them alive. A null text counts as empty.
    const char *fromstring;
    const char *tostring;
    unsigned tostring_length;
    unsigned fromstring_length;
    char buff[2048];

    Substitute_string_prefix();
    void set_substitution(const char *from, const char *to);
    bool is_active() const { return fromstring[0] != '\0'; }
    // Just after the from-text when `string` begins with it, else null; an
    // empty from-text gives `string`.
    const char *skip_prefix(const char *string) const;
    // `string` with every from-text replaced: buff (valid until the next
    // call), or `string` itself when inactive, nothing matched or the result
    // would not fit before the last replacement.
    const char *strsub(const char *string);
};

#endif
