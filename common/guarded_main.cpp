#include "common/guarded_main.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>

#include "common/exec/program_error.hpp"
#include "common/interrupt.hpp"

namespace {

int interrupted_status(int signal)
{
    std::cerr << interrupt::interrupted(signal).what() << std::endl;
    return 128 + signal;
}

}  // namespace

int guarded_main(const std::function<int()>& body)
{
    try {
        interrupt::install();
        const int status = body();
        // A signal that came during the last clean-up (an unmount that had to finish) still
        // ends the run as interrupted.
        if (interrupt::received() != 0)
            return interrupted_status(interrupt::received());
        return status;
    } catch (const interrupt::interrupted& e) {
        return interrupted_status(e.signal());
    } catch (const exec::program_error& e) {
        // What a failure that a signal caused says is beside the point.
        if (interrupt::received() != 0)
            return interrupted_status(interrupt::received());
        // The child's output alone need not say which program failed.
        std::cerr << e.what() << std::endl << e.summary() << std::endl;
    } catch (const std::exception& e) {
        if (interrupt::received() != 0)
            return interrupted_status(interrupt::received());
        std::cerr << e.what() << std::endl;
    } catch (...) {
        if (interrupt::received() != 0)
            return interrupted_status(interrupt::received());
        std::cerr << "unknown failure" << std::endl;
    }
    return EXIT_FAILURE;
}
