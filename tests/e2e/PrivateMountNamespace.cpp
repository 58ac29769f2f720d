/*
 * Moves the calling thread into a mount namespace and lays tmpfs, overlay and bind mounts over
 * chosen paths there. The constructor works in a fixed order: keep descriptors for the way back,
 * unshare, cut propagation, mount the scratch tmpfs. The first step that fails leaves its reason
 * in failure_ and ends the sequence. The overlay and the file replacement draw their folders from
 * that scratch space, so they need a constructor that succeeded.
 */
#include "PrivateMountNamespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zavrino::testing {

namespace fs = std::filesystem;

namespace {

void mountOrThrow(const char* source, const fs::path& target, const char* type, unsigned long flags,
                  const std::string& options) {
    if (::mount(source, target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) != 0)
        throw std::runtime_error("cannot mount " + std::string(type != nullptr ? type : "a bind") + " on " +
                                 target.string() + ": " + std::strerror(errno));
}

}  // namespace

PrivateMountNamespace::PrivateMountNamespace() {
    original_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    workingFolder_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (original_ < 0 || workingFolder_ < 0) {
        failure_ = std::string("cannot keep the namespace to return to: ") + std::strerror(errno);
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        failure_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return;
    }
    // Set before the remaining steps, so that the destructor brings the thread back even when one
    // of them fails.
    entered_ = true;
    // The copies of the machine's mounts would otherwise pass what is mounted here on to the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        failure_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return;
    }
    try {
        emptyFolder(scratchMount_.path(), 0700);
    } catch (const std::exception& error) {
        failure_ = error.what();
    }
}

PrivateMountNamespace::~PrivateMountNamespace() {
    // Joining a mount namespace resets the working folder to its root, so fchdir has to follow
    // setns.
    if (entered_ && original_ >= 0) {
        // Back where the thread came from; this namespace's mounts end with its last process.
        ::setns(original_, CLONE_NEWNS);
        ::fchdir(workingFolder_);
    }
    if (original_ >= 0)
        ::close(original_);
    if (workingFolder_ >= 0)
        ::close(workingFolder_);
}

void PrivateMountNamespace::emptyFolder(const fs::path& folder, mode_t mode) {
    std::ostringstream options;
    // tmpfs reads the mode as octal: 0700 must arrive as "mode=700", not as decimal 448.
    options << "mode=" << std::oct << mode;
    mountOrThrow("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, options.str());
}

fs::path PrivateMountNamespace::changesKeptApart(const fs::path& folder) {
    const fs::path upper = scratch("changes");
    // An overlay needs its work folder empty and on the same filesystem as the upper one; both
    // come fresh from the scratch tmpfs.
    const fs::path work = scratch("work");
    // The overlay's top takes the owner and mode of the folder that receives the changes.
    struct stat real {};
    if (::stat(folder.c_str(), &real) != 0 || ::chmod(upper.c_str(), real.st_mode & 07777) != 0 ||
        ::chown(upper.c_str(), real.st_uid, real.st_gid) != 0)
        throw std::runtime_error("cannot take on " + folder.string() + "'s owner and mode");
    // The lower layer is resolved before the overlay covers it, so one path can be both source and
    // target.
    mountOrThrow("overlay", folder, "overlay", 0,
                 "lowerdir=" + folder.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string());
    return upper;
}

void PrivateMountNamespace::fileWithAddition(const fs::path& file, const std::string& addition) {
    const fs::path copy = scratch("file");
    // scratch() made a folder of this name; it has to go before a regular file can take its place.
    fs::remove(copy);
    fs::copy_file(file, copy);
    std::ofstream(copy, std::ios::app) << addition;
    fs::permissions(copy, fs::status(file).permissions());
    mountOrThrow(copy.c_str(), file, nullptr, MS_BIND, {});
}

fs::path PrivateMountNamespace::scratch(const std::string& name) {
    // One counter serves all names, so a first overlay gets "changes-1" and "work-2", and no name
    // comes twice.
    const fs::path made = scratchMount_ / (name + "-" + std::to_string(++scratchCount_));
    fs::create_directory(made);
    return made;
}

}  // namespace zavrino::testing
