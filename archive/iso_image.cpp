#include "archive/iso_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "archive/build_context.hpp"
#include "archive/context.hpp"
#include "common/exec/find_program.hpp"
#include "common/exec2/run.hpp"
#include "common/fs/descriptor_name.hpp"
#include "common/fs/lies_within.hpp"
#include "common/fs/resolved_path.hpp"
#include "common/fs/staged_file.hpp"
#include "common/fs/tree_access.hpp"
#include "common/fs/unique_fd.hpp"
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

namespace {

// In the context, the image would take in its own staged copy, and at the next write the
// image itself.
void refuse_in_context(const bfs::path& target, const std::string& output)
{
    if (fs::lies_within(target, context_dir))
        throw std::invalid_argument("invalid <path> " + output + ": it lies in the build context " +
                                    context_dir.string() + ", which the image is made of");
}

// What the system still holds for a device in its cache reaches it before success.
void sync_device(const std::string& name, const std::string& output)
{
    const fs::unique_fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        fs::throw_errno("can't write", output);
}

}  // namespace

void write_command(const build_context& context, const std::string& output)
{
    // genisoimage reads the context that was checked, whatever `.pravel` names meanwhile; the
    // slash makes it take the directory, not the link in /proc.
    const iso_image image{context.directory().string() + "/", "APT Package Repository", true};
    // Where the image lands, links followed (those of /proc too: /dev/stdout leads to a pipe
    // that no path names, /proc/self/fd/3 maybe to a deleted file, and genisoimage's own
    // /dev/stdout is another), refused where another user could have chosen it.
    const fs::resolved_path out = fs::resolve_path(output, fs::path_use::write);
    refuse_in_context(out.shown(), output);
    if (out.written_in_place()) {
        // genisoimage opens that very node, through this process's descriptor, and checks
        // every write.
        const std::string name = out.node_name();
        image.write(name);
        if (S_ISBLK(out.status().st_mode))
            sync_device(name, output);
        interrupt::result_committed();
        return;
    }
    // Written next to the file and renamed over it once complete: until then an image that
    // was there stays as it was. A directory is refused here, before genisoimage runs.
    fs::staged_file staged(out);
    // Through the descriptor: the staged path may lie in a directory others can write.
    image.write(fs::descriptor_name(staged.fd()));
    // Once the image is in place the run has succeeded, whatever signal comes.
    staged.commit();
    interrupt::result_committed();
}
