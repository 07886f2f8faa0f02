// The two pieces of cryptography the self-update rests on, through OpenSSL:
// SHA-256 of a file or of bytes, and Ed25519 signatures (verified with a raw
// 32-byte public key; made with a PEM private key, for the release signer).
//
// Plain functions without shared state; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "job/job_control.h"

namespace launcher {

using Sha256 = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

Sha256 sha256_of(std::span<const std::uint8_t> bytes);
// The SHA-256 of the file's bytes, read in chunks; stops with the cancelled
// error soon after `control` is cancelled.
Result<Sha256> sha256_of_file(const std::filesystem::path& file, const JobControl& control = {});

// Lower-case hex, and back: none unless the text is exactly 2 × N hex digits.
std::string to_hex(std::span<const std::uint8_t> bytes);
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex(std::string_view text);

// True when `signature` is `key`'s Ed25519 signature of `message`.
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature);

// The Ed25519 private key in the PEM file `key_file` (encrypted with
// `passphrase`, or plain when it is empty; never a prompt), and what it
// signs and its public key.
struct Ed25519Signer {
    Ed25519PublicKey public_key{};
    Ed25519Signature sign(std::span<const std::uint8_t> message) const;

    std::shared_ptr<void> key;  // EVP_PKEY
};
Result<Ed25519Signer> load_ed25519_signer(const std::filesystem::path& key_file, const std::string& passphrase);

}  // namespace launcher
