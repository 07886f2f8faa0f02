// The one rule of the archive's validator, on heads written out here: which
// of a head's ETag and Last-Modified names the version, and which values
// count (those a request header and the resume record can carry).
#include <gtest/gtest.h>

#include "net/archive_validator.h"
#include "net/resume_record.h"

namespace launcher {

namespace {

const std::string DATE = "Sat, 20 Dec 2025 10:00:00 GMT";

TEST(ArchiveValidator, AStrongEtagElseTheDateElseNone) {
    const std::string longest = "\"" + std::string(MAX_RECORD_VALIDATOR_SIZE - 2, 'e') + "\"";
    struct Case {
        const char* name;
        std::optional<std::string> etag, last_modified;
        ArchiveValidator expected;
    };
    const Case cases[] = {
        {"neither", std::nullopt, std::nullopt, {}},
        {"a date alone", std::nullopt, DATE, {ValidatorKind::LastModified, DATE}},
        {"a strong ETag before the date", "\"6762-1f\"", DATE, {ValidatorKind::StrongEtag, "\"6762-1f\""}},
        {"a weak ETag: the date", "W/\"weak\"", DATE, {ValidatorKind::LastModified, DATE}},
        {"a weak ETag alone", "W/\"weak\"", std::nullopt, {}},
        {"spaces and tabs around a value", " \t\"6762-1f\"\t ", " " + DATE + " ",
         {ValidatorKind::StrongEtag, "\"6762-1f\""}},
        {"an empty ETag: the date", "", DATE, {ValidatorKind::LastModified, DATE}},
        {"the longest a record holds", longest, DATE, {ValidatorKind::StrongEtag, longest}},
        {"one byte longer: the date", "\"" + std::string(MAX_RECORD_VALIDATOR_SIZE - 1, 'e') + "\"", DATE,
         {ValidatorKind::LastModified, DATE}},
        {"a line break in the ETag: the date", "\"a\"\r\nX-Injected: 1", DATE, {ValidatorKind::LastModified, DATE}},
        {"other than ASCII", "\"\xc3\xa9\"", "Sat, 20 D\xc3\xa9" "c 2025", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseHead head;
        head.etag = c.etag;
        head.last_modified = c.last_modified;
        EXPECT_EQ(validator_of(head), c.expected);
    }
}

}  // namespace

}  // namespace launcher
