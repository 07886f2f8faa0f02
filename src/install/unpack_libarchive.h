// The unpack step on libarchive, for archives that use coders the launcher's
// own 7z reader does not decode. Same events, texts and rules as
// unpack_archive (unpack.h). Runs on the install worker thread.
#pragma once

#include <filesystem>
#include <functional>

#include "base/error.h"
#include "install/job_control.h"
#include "install/progress.h"
#include "install/progress_pace.h"

namespace launcher {

Result<> unpack_with_libarchive(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                                const JobControl& control, ProgressSink& sink, const MonotonicClock& clock,
                                const std::function<Result<>()>& before_writing);

}  // namespace launcher
