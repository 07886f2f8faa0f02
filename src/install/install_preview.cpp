/*
 * Estimates an install's cost without downloading the archive. preview_install probes the URL,
 * reads the 7z header through a RemoteSource and adds the free space; preview_text later turns
 * those figures into one line, less the bytes already kept. A failed probe or header read is
 * logged and ends in no preview.
 */
#include "install/install_preview.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "net/remote_archive.h"
#include "record/update_plan.h"
#include "sevenz/archive.h"

namespace launcher {

std::optional<InstallPreview> preview_install(const std::string& url, const std::filesystem::path& install_dir,
                                              const HttpsOptions& options, const JobControl& control) {
    auto& log = logging::install_log();
    // The probe every job makes, and its answer read as the repair reads it.
    auto probed = probe_archive(url, options, control);
    // The probe can fail with an error or succeed with a string saying why there is no usable
    // archive; both stop here.
    if (!probed || std::holds_alternative<std::string>(*probed)) {
        log.info("no install preview from {}: {}", display_text(url),
                 probed ? std::get<std::string>(*probed) : fmt::format("{:#}", probed.error()));
        return std::nullopt;
    }
    const ArchiveProbe& probe = std::get<ArchiveProbe>(*probed);
    const RemoteArchive& archive = probe.archive;
    RemoteSource source(archive, probe.start, control, options);
    auto header = sevenz::read_header(source);
    if (!header) {
        log.info("no install preview from {}: {:#}", display_text(url), header.error());
        return std::nullopt;
    }
    InstallPreview preview{archive.size, sevenz::unpacked_total(*header), std::nullopt};
    // Unknown free space leaves the field empty and does not cost the preview.
    if (auto free = platform::free_space(install_dir)) preview.free = *free;
    log.info("install preview of {}: {} bytes to download, {} unpacked ({} bytes fetched to read its header)",
             display_text(url), preview.archive_size, preview.unpacked, source.fetched() + probe.start.size());
    return preview;
}

std::string preview_text(const InstallPreview& preview, std::uint64_t kept) {
    // The min keeps the unsigned subtraction from wrapping: with 100 bytes in the archive and 120
    // kept, 100 - 100 leaves 0.
    const std::uint64_t left = preview.archive_size - std::min(kept, preview.archive_size);
    std::string text =
        fmt::format("{} to download \u00b7 {} on disk", format_bytes(left), format_bytes(preview.unpacked));
    if (preview.free) text += fmt::format(" \u00b7 {} free", format_bytes(*preview.free));
    return text;
}

}  // namespace launcher
