// Which symbolic links an agent follows on a path users may own.
#include "shared/linkrule.h"

#include <unistd.h>

int DaMayFollowLink(const struct stat* link) {
  return link->st_uid == 0 || link->st_uid == geteuid() ? 1 : 0;
}
