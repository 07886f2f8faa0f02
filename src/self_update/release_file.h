// The launcher release file: what the operator publishes beside the new
// executables, naming for each platform the version, the file's URL, its
// size and its SHA-256, signed with the operator's Ed25519 key.
//
// Its form is two lines of text:
//
//   {"launcher_release":1,"platforms":{"windows-x86_64":{"version":"0.2.0",
//    "url":"https://…/launcher.exe","size":123,"sha256":"<64 hex>"},…}}
//   signature <128 hex digits>
//
// The first line (with its line break) is what is signed; the signature is
// checked before a byte of it is parsed, and then every field is checked as
// outside input. Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "self_update/crypto.h"

namespace launcher {

// Limits of what a release file may hold.
inline constexpr std::size_t MAX_RELEASE_FILE_SIZE = 64 * 1024;
inline constexpr std::size_t MAX_RELEASE_PLATFORMS = 16;
inline constexpr std::size_t MAX_RELEASE_URL_SIZE = 2048;
inline constexpr std::uint64_t MAX_LAUNCHER_SIZE = std::uint64_t{256} << 20;

// The platform names a release file uses.
inline constexpr std::string_view WINDOWS_PLATFORM = "windows-x86_64";
inline constexpr std::string_view LINUX_PLATFORM = "linux-x86_64";
// The one this build runs on.
std::string_view this_platform();

// A version: one to four numbers joined by dots ("0.2.0"), compared number
// by number, missing ones counting as 0.
struct LauncherVersion {
    std::vector<std::uint32_t> numbers;
    std::string text;
    static std::optional<LauncherVersion> parse(std::string_view text);
    std::strong_ordering operator<=>(const LauncherVersion& other) const;
    bool operator==(const LauncherVersion& other) const { return (*this <=> other) == 0; }
};

// One platform's executable.
struct ReleaseEntry {
    LauncherVersion version;
    std::string url;
    std::uint64_t size = 0;
    Sha256 sha256{};
};

struct Release {
    std::map<std::string, ReleaseEntry, std::less<>> platforms;
};

// Why a release file is refused.
enum class ReleaseRefusal { TooLarge, Unsigned, BadSignature, Malformed };

struct ReleaseFileError {
    ReleaseRefusal refusal;
    std::string text;
};

// The release the file names, when it is signed by `key` and well formed.
std::expected<Release, ReleaseFileError> read_release_file(std::string_view file, const Ed25519PublicKey& key);

// The signed first line for `release` (the signer's side), and the whole
// file with its signature.
std::string release_payload(const Release& release);
std::string signed_release_file(const Release& release, const Ed25519Signer& signer);

// The built-in public key (LAUNCHER_RELEASE_KEY); none when the build has
// none, which turns the self-update off.
std::optional<Ed25519PublicKey> built_in_release_key();

}  // namespace launcher
