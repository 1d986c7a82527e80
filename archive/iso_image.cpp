#include "archive/iso_image.hpp"

#include <vector>

#include <boost/process/environment.hpp>
#include <boost/process/search_path.hpp>

#include "archive/context.hpp"
#include "common/fs/staged_file.hpp"
#include "common/program_failure.hpp"

void iso_image::write(const std::string& output) const
{
    std::vector<std::string> args = {"-o", output};
    if (!volume_id.empty()) {
        args.push_back("-V");
        args.push_back(volume_id);
    }
    if (rock_ridge)
        args.push_back("-r");
    boost::filesystem::path program =
        boost::process::search_path("genisoimage", boost::this_process::path());
    run_program(program, args, dir);
}

void write_command(const std::string& output)
{
    iso_image image{context_dir, "APT Package Repository", true};
    // Written next to <path> and renamed over it once complete: until then an image that
    // was there stays as it was.
    fs::staged_file staged(output);
    image.write(staged.path().string());
    staged.commit();
}
