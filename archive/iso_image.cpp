#include "archive/iso_image.hpp"

#include <stdexcept>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "archive/context.hpp"
#include "common/exec/find_program.hpp"
#include "common/exec2/run.hpp"
#include "common/fs/lies_within.hpp"
#include "common/fs/link_target.hpp"
#include "common/fs/staged_file.hpp"
#include "common/fs/write_file.hpp"
#include "common/interrupt.hpp"

namespace bfs = boost::filesystem;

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
    // Where the image lands once links are followed: in the context, the image would take in
    // its own staged copy, and at the next write the image itself.
    const bfs::path target = fs::link_target(output);
    if (fs::lies_within(target, context_dir))
        throw std::invalid_argument("invalid <path> " + output + ": it lies in the build context " +
                                    context_dir.string() + ", which the image is made of");
    iso_image image{context_dir, "APT Package Repository", true};
    const bfs::file_type type = bfs::status(target).type();
    if (type == bfs::block_file || type == bfs::character_file || type == bfs::fifo_file) {
        // Nothing can be staged beside a device or a FIFO: genisoimage writes straight into
        // it, from the first byte on, and checks every write.
        image.write(target.string());
        // What the system still holds for the device in its cache reaches it before success.
        if (type == bfs::block_file)
            fs::sync_file(target, output);
        interrupt::result_committed();
        return;
    }
    // Written next to the file and renamed over it once complete: until then an image that
    // was there stays as it was.
    fs::staged_file staged(output);
    image.write(staged.path().string());
    // Once the image is in place the run has succeeded, whatever signal comes.
    staged.commit();
    interrupt::result_committed();
}
