#include "composer/firmware.hpp"

#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/process/search_path.hpp>
#include <boost/process/environment.hpp>

#include "common/exec/process.hpp"

namespace bp = boost::process;

namespace {

boost::filesystem::path efibootmgr()
{
    return bp::search_path("efibootmgr", boost::this_process::path());
}

}  // namespace

void remove_efi_boot_entries()
{
    // Boot<number>, then anything, then a loader file under \EFI; case-sensitive.
    const std::regex entry("Boot([0-9A-F]+).*File\\(\\\\EFI.*");

    std::string listing;
    {
        exec::process list(std::make_shared<boost::asio::io_context>(), efibootmgr(), "--verbose");
        list.wait();
        listing = list.stdout_text();
    }

    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (!std::regex_match(line, match, entry))
            continue;
        const std::string number = match[1];
        try {
            exec::process remove(std::make_shared<boost::asio::io_context>(), efibootmgr(),
                                 "--delete-bootnum", "--bootnum", number);
            remove.wait();
        } catch (const exec::error&) {
            std::cerr << "warning: efibootmgr --delete-bootnum --bootnum " << number
                      << " returned an error\n";
        }
    }
}
