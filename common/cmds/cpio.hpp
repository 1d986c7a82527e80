#pragma once

#include "common/cmds/cmd_base.hpp"

namespace cmds {

// cpio --create --format=newc
class cpio : public cmd_base {
public:
    cpio();
};

}  // namespace cmds
