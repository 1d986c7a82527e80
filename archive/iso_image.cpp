#include "archive/iso_image.hpp"

#include <vector>

#include "archive/context.hpp"
#include "common/exec/find_program.hpp"
#include "common/exec2/run.hpp"
#include "common/fs/staged_file.hpp"
#include "common/interrupt.hpp"

void iso_image::write(const std::string& output) const
{
    std::vector<std::string> args = {"-o", output};
    if (!volume_id.empty()) {
        args.push_back("-V");
        args.push_back(volume_id);
    }
    if (rock_ridge)
        args.push_back("-r");
    exec2::run(exec::find_program("genisoimage"), args, dir);
}

void write_command(const std::string& output)
{
    iso_image image{context_dir, "APT Package Repository", true};
    // Written next to <path> and renamed over it once complete: until then an image that
    // was there stays as it was.
    fs::staged_file staged(output);
    image.write(staged.path().string());
    // Once the image is in place the run has succeeded, whatever signal comes.
    staged.commit();
    interrupt::result_committed();
}
