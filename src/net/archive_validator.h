// What tells one version of the archive at its URL from another: the
// validator a response head names, by the one rule that every user of it
// shares. The download sends it back in If-Range and keeps it in its resume
// record, the update check in If-None-Match or If-Modified-Since, and the
// install record keeps it for both.
//
// Plain values and a pure function; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "net/https_transfer.h"

namespace launcher {

enum class ValidatorKind : std::uint8_t {
    None = 0,
    StrongEtag = 1,    // the ETag as sent, quotes included
    LastModified = 2,  // the Last-Modified date as sent
};
struct ArchiveValidator {
    ValidatorKind kind = ValidatorKind::None;
    std::string value;  // empty for None
    bool operator==(const ArchiveValidator&) const = default;
};

// The head's strong ETag, else its Last-Modified date, else none. A weak ETag
// (W/"...") only says "about the same", which is no base for joining bytes of
// two responses, and If-Range takes strong ones only. Each value counts
// without the spaces and tabs around it, and only when it is one a request
// header and the resume record can carry: printable ASCII, 1 to
// MAX_RECORD_VALIDATOR_SIZE bytes.
ArchiveValidator validator_of(const ResponseHead& head);

}  // namespace launcher
