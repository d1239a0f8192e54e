#pragma once

// File systems of a test's own, for a disk that is full or hangs: a small tmpfs, or a loop-mounted
// ext4 that `fsfreeze` can freeze, each in a mount namespace of this process (the children it
// starts from then on see it too; nothing outside does). They need root; each says whether it
// could be made, so a test can skip with a clear message.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace wendro::testsupport {

inline std::string shellQuoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Mounts made from now on are this process's own (once per process is enough).
inline bool ownMountNamespace() {
    static const bool made = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return made;
}
// A mount namespace is a thread's: the children the process's spawner thread forks see this one only
// if it was made before that thread started, so it is made as the program starts.
inline const bool ownMountNamespaceAtStart = ownMountNamespace();

// A file system mounted at `folder` for the life of this object, unmounted after.
class OwnMount {
public:
    // A tmpfs of `bytes`.
    static OwnMount tmpfs(const std::filesystem::path& folder, std::size_t bytes) {
        OwnMount own(folder);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        own.mounted_ = ownMountNamespace() && mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
        return own;
    }
    // An ext4 of 16 MiB in the image file `image`, which fsfreeze can freeze.
    static OwnMount ext4(const std::filesystem::path& image, const std::filesystem::path& folder) {
        OwnMount own(folder);
        const std::string make = "truncate -s 16M " + shellQuoted(image) + " && mkfs.ext4 -q " + shellQuoted(image) +
                                 " && mount -o loop " + shellQuoted(image) + " " + shellQuoted(folder) + " 2>/dev/null";
        own.mounted_ = ownMountNamespace() && std::system(make.c_str()) == 0;
        return own;
    }
    OwnMount(OwnMount&& other) noexcept : folder_(std::move(other.folder_)), mounted_(std::exchange(other.mounted_, false)) {}
    OwnMount& operator=(OwnMount&&) = delete;
    ~OwnMount() {
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

    // Fills the file system with `filler` until not a byte more fits; true when it is full.
    bool fill(const std::filesystem::path& filler) const {
        std::FILE* file = std::fopen(filler.c_str(), "wb");
        if (!file) return errno == ENOSPC;
        std::setvbuf(file, nullptr, _IONBF, 0);
        static const char block[65536] = {};
        for (std::size_t size = sizeof block; size > 0;)
            if (std::fwrite(block, 1, size, file) < size) size /= 2;
        std::fclose(file);
        return true;
    }

private:
    explicit OwnMount(const std::filesystem::path& folder) : folder_(folder) { std::filesystem::create_directories(folder); }
    std::filesystem::path folder_;
    bool mounted_ = false;
};

// Freezes the file system at `folder` (fsfreeze): every write to it waits until thaw() or the end
// of this object, and also when the test ends any other way, since the thawing shell reads until
// its pipe closes.
class Freeze {
public:
    explicit Freeze(const std::filesystem::path& folder) {
        thawer_ = popen(("read _; fsfreeze -u " + shellQuoted(folder)).c_str(), "w");
        frozen_ = thawer_ && std::system(("fsfreeze -f " + shellQuoted(folder)).c_str()) == 0;
    }
    ~Freeze() { thaw(); }
    Freeze(const Freeze&) = delete;
    Freeze& operator=(const Freeze&) = delete;
    bool frozen() const { return frozen_; }
    void thaw() {
        if (!thawer_) return;
        std::fputs("\n", thawer_);
        pclose(thawer_);
        thawer_ = nullptr;
    }

private:
    std::FILE* thawer_ = nullptr;
    bool frozen_ = false;
};

// Some thread of the process waits in the kernel without being interruptible: a frozen write.
inline bool hasThreadInDiskWait(pid_t pid) {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto end = stat.rfind(')');
        if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'D') return true;
    }
    return false;
}

}  // namespace wendro::testsupport
