#include "common/exec/child_stopper.hpp"

#include <signal.h>

namespace exec {

void child_stopper::signal(int number) const noexcept
{
    if (child <= 0)
        return;
    // Until the child has made its group, the group does not exist yet.
    if (!own_group || ::kill(-child, number) != 0)
        ::kill(child, number);
}

}  // namespace exec
