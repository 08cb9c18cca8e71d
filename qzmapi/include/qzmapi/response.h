// Reply letters of the daemon turned into texts and result codes, and
// service state numbers into names.
//
// A reply buffer is what the transport hands back: the text after the first
// 8 bytes of the daemon's greeting, so it starts with the greeting's newline
// and the reply letter is at index 1.
#pragma once

#include <string>

namespace qzm5 {

class QZMResponse {
public:
    QZMResponse();
    ~QZMResponse();
    // Text of the reply letter at index 1 of str; "Error" for a null str.
    std::string getQZMResponseMsg(const char *str);
    // qzm_error_enum code of the reply letter at index 1; 19 for a null str
    // or a reply too short to hold a letter.
    int getQZMResponseStatus(const char *str);
    // Name of a service state number; "Failure: State Unknown" out of range.
    std::string getQZMServiceState(int ssint);
};

extern QZMResponse qzmResponse;

} // namespace qzm5
