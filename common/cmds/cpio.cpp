/*
 * Fixes cpio's arguments to create an archive in newc format.
 */
#include "common/cmds/cpio.hpp"

namespace cmds {

cpio::cpio() : cmd_base("cpio")
{
    argv.push_back("--create");
    argv.push_back("--format=newc");
}

}  // namespace cmds
