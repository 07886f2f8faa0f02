#include "net/archive_validator.h"

#include <algorithm>
#include <string_view>

#include "net/resume_record.h"

namespace launcher {

namespace {

// A value goes out as one header line (a line break would start another
// header) and into the resume record, whose limits it must keep.
bool carried(std::string_view value) {
    if (value.empty() || value.size() > MAX_RECORD_VALIDATOR_SIZE) return false;
    return std::ranges::all_of(value, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

ArchiveValidator validator_of(const ResponseHead& head) {
    if (head.etag) {
        const std::string_view etag = trim_blanks(*head.etag);
        if (!etag.starts_with("W/") && carried(etag)) return {ValidatorKind::StrongEtag, std::string(etag)};
    }
    if (head.last_modified) {
        const std::string_view date = trim_blanks(*head.last_modified);
        if (carried(date)) return {ValidatorKind::LastModified, std::string(date)};
    }
    return {};
}

}  // namespace launcher
