// The platform's boolean type, shared by every stand-in header that takes or
// gives one, so that a program including several of them sees one type.
#ifndef PLATFORM_BOOLEAN_H
#define PLATFORM_BOOLEAN_H

typedef enum { B_FALSE = 0, B_TRUE = 1 } boolean_t;
typedef unsigned int uint_t;

#endif
