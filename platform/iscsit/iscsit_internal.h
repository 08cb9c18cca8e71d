// What the iSCSI target stand-in's files share.
#ifndef PLATFORM_ISCSIT_INTERNAL_H
#define PLATFORM_ISCSIT_INTERNAL_H

#include "iscsit.h"

#include <string>

namespace qzmplatform::iscsit {

void copy_name(char *field, const std::string &name);
void free_tpgts(it_tpgt_t *t);
void free_target(it_tgt_t *t);
void free_tpg(it_tpg_t *g);
void free_initiator(it_ini_t *i);

}  // namespace qzmplatform::iscsit

#endif
