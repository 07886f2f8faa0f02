/*
 * Turns the text of a signed release file into a checked Release, and writes such a file from a
 * Release and a signer. Reading goes by size, the split into payload and signature line, the
 * signature over the payload's exact bytes, and only then the JSON and its fields. The first
 * failure ends it with a refusal kind and a text, so a caller gets a whole Release or none. Both
 * sides use the same prefix and format number, which keeps them in step.
 */
#include "self_update/release_file.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/build_config.h"

namespace launcher {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view SIGNATURE_PREFIX = "signature ";
constexpr int RELEASE_FORMAT = 1;
constexpr std::size_t MAX_VERSION_PARTS = 4;

std::unexpected<ReleaseFileError> refuse(ReleaseRefusal refusal, std::string text) {
    return std::unexpected(ReleaseFileError{refusal, std::move(text)});
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Accepts the bytes 0x21 to 0x7e, so spaces, control characters and anything outside ASCII fail.
// Empty text passes, so callers have to rule it out themselves.
bool printable(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c > 0x20 && c <= 0x7e; });
}

// One platform's entry, every field checked.
std::expected<ReleaseEntry, std::string> read_entry(const Json& entry) {
    if (!entry.is_object()) return std::unexpected("an entry that is not an object");
    // A field of another type counts as missing. The pointer leads into `entry` and is valid only
    // while that lives, so the strings are copied into `read`.
    auto text_field = [&](const char* name) -> const std::string* {
        auto found = entry.find(name);
        return found != entry.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
    };
    ReleaseEntry read;
    const std::string* version = text_field("version");
    if (!version) return std::unexpected("no version");
    auto parsed = LauncherVersion::parse(*version);
    if (!parsed) return std::unexpected("a version that is not one to four numbers joined by dots");
    read.version = std::move(*parsed);
    const std::string* url = text_field("url");
    if (!url || url->size() > MAX_RELEASE_URL_SIZE || !url->starts_with("https://") || !printable(*url))
        return std::unexpected("no https URL");
    read.url = *url;
    auto size = entry.find("size");
    // Values such as -5 or 1.5 are not unsigned numbers in JSON and are refused here, before get()
    // could convert them.
    if (size == entry.end() || !size->is_number_unsigned()) return std::unexpected("no size");
    read.size = size->get<std::uint64_t>();
    if (read.size == 0 || read.size > MAX_LAUNCHER_SIZE) return std::unexpected("a size out of bounds");
    const std::string* sha256 = text_field("sha256");
    auto digest = sha256 ? from_hex<32>(*sha256) : std::nullopt;
    if (!digest) return std::unexpected("no SHA-256 of 64 hex digits");
    read.sha256 = *digest;
    return read;
}

// The JSON of the payload; a key twice in one object (one reader taking the
// first, another the last) sets `duplicate`.
Json parse_payload(std::string_view text, bool& duplicate) {
    duplicate = false;
    // One list of keys for each object still open, innermost last. Separate lists let two
    // platforms both have a "url", while {"size":1,"size":2} sets `duplicate`; the parsed value
    // alone would not show the repeat.
    std::vector<std::vector<std::string>> open;
    Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) open.emplace_back();
        if (event == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
        if (event == Json::parse_event_t::key && !open.empty()) {
            const std::string key = parsed.get<std::string>();
            if (std::ranges::find(open.back(), key) != open.back().end()) duplicate = true;
            open.back().push_back(key);
        }
        return true;
    };
    // With exceptions off, bad JSON comes back as a discarded value, which the caller must test
    // for.
    return Json::parse(text, callback, false);
}

}  // namespace

std::string_view this_platform() {
#ifdef _WIN32
    return WINDOWS_PLATFORM;
#else
    return LINUX_PLATFORM;
#endif
}

std::optional<LauncherVersion> LauncherVersion::parse(std::string_view text) {
    LauncherVersion version;
    version.text = std::string(text);
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Nine digits at most keep a part at 999999999 or less, which fits 32 bits, so from_chars
        // cannot overflow and its result needs no look. The test for an empty part refuses "",
        // "1..2" and "1.2.".
        if (part.empty() || part.size() > 9 || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::uint32_t number = 0;
        std::from_chars(part.data(), part.data() + part.size(), number);
        version.numbers.push_back(number);
        if (version.numbers.size() > MAX_VERSION_PARTS) return std::nullopt;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return version;
}

// The numbers decide, not the text: 0.10 is newer than 0.9 because 10 > 9, and 1.2 equals 1.2.0.
// `text` takes no part, so equal versions may be spelled differently.
std::strong_ordering LauncherVersion::operator<=>(const LauncherVersion& other) const {
    const std::size_t parts = std::max(numbers.size(), other.numbers.size());
    for (std::size_t i = 0; i < parts; ++i) {
        const std::uint32_t mine = i < numbers.size() ? numbers[i] : 0;
        const std::uint32_t theirs = i < other.numbers.size() ? other.numbers[i] : 0;
        if (mine != theirs) return mine <=> theirs;
    }
    return std::strong_ordering::equal;
}

std::expected<Release, ReleaseFileError> read_release_file(std::string_view file, const Ed25519PublicKey& key) {
    if (file.size() > MAX_RELEASE_FILE_SIZE)
        return refuse(ReleaseRefusal::TooLarge, fmt::format("{} bytes, more than the {} a release file may hold",
                                                            file.size(), MAX_RELEASE_FILE_SIZE));
    // The payload is the first line, its line break included; the
    // signature line follows it and ends the file.
    const std::size_t line_end = file.find('\n');
    // Without a line break the whole text is the payload and `rest` is empty, so the file is
    // refused as unsigned just below.
    const std::string_view payload = file.substr(0, line_end == std::string_view::npos ? file.size() : line_end + 1);
    std::string_view rest = file.substr(payload.size());
    if (!rest.starts_with(SIGNATURE_PREFIX)) return refuse(ReleaseRefusal::Unsigned, "the release file is not signed");
    rest.remove_prefix(SIGNATURE_PREFIX.size());
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    auto signature = from_hex<64>(rest);
    if (!signature) return refuse(ReleaseRefusal::Unsigned, "the release file's signature line is not 128 hex digits");
    // Must stay ahead of parse_payload, so that the JSON parser sees only bytes this key has
    // signed.
    if (!ed25519_verify(key, as_bytes(payload), *signature))
        return refuse(ReleaseRefusal::BadSignature,
                      "the release file is signed by another key, or was changed after it was signed");

    // Signed by the operator, and still read as outside input: the key may
    // have signed a mistake.
    auto malformed = [](std::string what) { return refuse(ReleaseRefusal::Malformed, "the release file has " + what); };
    bool duplicate = false;
    const Json json = parse_payload(payload, duplicate);
    if (duplicate) return malformed("a key twice in one object");
    if (json.is_discarded() || !json.is_object()) return malformed("no JSON object on its first line");
    auto format = json.find("launcher_release");
    // The type is tested before the value, so 1.0 and "1" are refused just as 2 is.
    if (format == json.end() || !format->is_number_unsigned() || format->get<std::uint64_t>() != RELEASE_FORMAT)
        return malformed(fmt::format("no \"launcher_release\": {}", RELEASE_FORMAT));
    auto platforms = json.find("platforms");
    if (platforms == json.end() || !platforms->is_object()) return malformed("no platforms");
    if (platforms->size() > MAX_RELEASE_PLATFORMS) return malformed("too many platforms");
    Release release;
    for (const auto& [name, entry] : platforms->items()) {
        if (name.empty() || name.size() > 64 || !printable(name)) return malformed("a platform name out of bounds");
        auto read = read_entry(entry);
        // One bad entry refuses the whole file, even if it is for a platform other than this one.
        if (!read) return malformed(fmt::format("for {}: {}", name, read.error()));
        release.platforms.emplace(name, std::move(*read));
    }
    return release;
}

// The map gives the platforms sorted by name and ordered_json keeps the fields in the order
// written, so the same Release yields the same bytes. dump() without an indent writes no line
// breaks and escapes those inside strings, so the one added here is the first in the file, where
// read_release_file splits it.
std::string release_payload(const Release& release) {
    Json platforms = Json::object();
    for (const auto& [name, entry] : release.platforms) {
        platforms[name] = Json{{"version", entry.version.text},
                               {"url", entry.url},
                               {"size", entry.size},
                               {"sha256", to_hex(entry.sha256)}};
    }
    const Json json = {{"launcher_release", RELEASE_FORMAT}, {"platforms", std::move(platforms)}};
    return json.dump() + "\n";
}

std::string signed_release_file(const Release& release, const Ed25519Signer& signer) {
    const std::string payload = release_payload(release);
    // The signature covers the payload with its line break, the same bytes read_release_file
    // verifies.
    return fmt::format("{}{}{}\n", payload, SIGNATURE_PREFIX, to_hex(signer.sign(as_bytes(payload))));
}

std::optional<Ed25519PublicKey> built_in_release_key() { return from_hex<32>(LAUNCHER_RELEASE_KEY); }

}  // namespace launcher
