// The lock on an install folder for the length of one job (install, repair,
// update), so that two jobs (two launcher-cli runs, or the window and one)
// never write one folder at once. It is the platform's file lock, as the
// launcher's single-instance lock takes it, on the file named in
// job/install_files.h beside the install record; the holder writes its
// process id into it, so that the job that is turned away can say who holds
// the folder. The file goes when the lock is let go: a finished job leaves
// nothing of the launcher's but the record.
//
// Locks are per open handle, so a second job in the same process is turned
// away too. Any thread; a lock is let go on the thread that drops it.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "base/platform.h"

namespace launcher {

class FolderLock {
public:
    FolderLock(FolderLock&&) noexcept = default;
    FolderLock& operator=(FolderLock&&) noexcept = default;
    ~FolderLock();

private:
    friend Result<FolderLock> lock_install_folder(const std::filesystem::path& install_dir);
    FolderLock(std::filesystem::path file, platform::FileHandle handle)
        : file_(std::move(file)), handle_(std::move(handle)) {}

    std::filesystem::path file_;
    platform::FileHandle handle_;
};

// The install folder (made when missing, "cannot create DIR" otherwise)
// locked for this job, or the error "another launcher job holds DIR
// (process N); try again once it has finished" when another holds it.
Result<FolderLock> lock_install_folder(const std::filesystem::path& install_dir);

}  // namespace launcher
