/*
 * Hashes with SHA-256, turns bytes into hex and back, and makes and checks Ed25519 signatures
 * through OpenSSL's EVP calls. load_ed25519_signer turns a PEM file into a signer holding the key
 * and its raw public half; sign and ed25519_verify are the two ends of one signature. OpenSSL
 * objects sit in smart pointers, so an early return frees them. OpenSSL queues errors per thread,
 * so signing and verifying clear that queue, and openssl_text empties it after taking its text.
 */
#include "self_update/crypto.h"

#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/paths.h"
#include "base/platform.h"
#include "job/chunk.h"
#include "self_update/small_file.h"

namespace launcher {

namespace {

// A PEM private key is a few hundred bytes.
constexpr std::uint64_t MAX_KEY_FILE_SIZE = 64 * 1024;

// OpenSSL's last error as text, for the chain.
std::string openssl_text() {
    // ERR_get_error takes the oldest entry off the queue, usually the one nearest the cause;
    // clearing the rest below keeps a later failure from reporting them as its own.
    const unsigned long code = ERR_get_error();
    if (code == 0) return "no reason given by OpenSSL";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Sha256 sha256_of(std::span<const std::uint8_t> bytes) {
    Sha256 digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

// Each pass reads at an explicit offset and hashes just the bytes that came back, so a short read
// is fine; zero bytes mean the end. The control is asked before each chunk, which bounds how long
// a cancel waits.
Result<Sha256> sha256_of_file(const std::filesystem::path& file, const JobControl& control) {
    auto opened = platform::open_for_reading(file);
    if (!opened) return with_context(opened.error(), fmt::format("cannot read {}", display_path(file)));
    MdContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail(openssl_text());
    std::vector<std::uint8_t> buffer(CHUNK_SIZE);
    std::uint64_t offset = 0;
    for (;;) {
        TRY(control.check());
        auto got = platform::read_at(*opened, offset, buffer);
        if (!got) return with_context(got.error(), fmt::format("cannot read {}", display_path(file)));
        if (*got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), *got);
        offset += *got;
    }
    Sha256 digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return fail(openssl_text());
    return digest;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) fmt::format_to(std::back_inserter(text), "{:02x}", byte);
    return text;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex(std::string_view text) {
    if (text.size() != 2 * N) return std::nullopt;
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "2f" high is 2 and low is 15, so the byte is 2 * 16 + 15 = 47.
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}
// The template's body is in this source file, so other files can link only to the sizes
// instantiated here; a new size needs its own line.
template std::optional<std::array<std::uint8_t, 32>> from_hex<32>(std::string_view);
template std::optional<std::array<std::uint8_t, 64>> from_hex<64>(std::string_view);

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature) {
    std::unique_ptr<EVP_PKEY, KeyFree> public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    MdContext context(EVP_MD_CTX_new());
    if (!public_key || !context) {
        ERR_clear_error();
        return false;
    }
    // The digest type is null because Ed25519 does its own hashing, and the whole message goes in
    // with one call. EVP_DigestVerify may return a negative value on an error, so only exactly 1
    // counts as a match.
    const bool good = EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) == 1 &&
                      EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                                       message.size()) == 1;
    ERR_clear_error();
    return good;
}

// A failure does not come back as an error: the caller gets 64 zero bytes. `key` must hold an
// EVP_PKEY, as load_ed25519_signer leaves it.
Ed25519Signature Ed25519Signer::sign(std::span<const std::uint8_t> message) const {
    Ed25519Signature signature{};
    MdContext context(EVP_MD_CTX_new());
    std::size_t length = signature.size();
    auto* private_key = static_cast<EVP_PKEY*>(key.get());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, private_key) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1) {
        ERR_clear_error();
        return {};
    }
    return signature;
}

namespace {

// Hands OpenSSL the passphrase; never asks a terminal.
int passphrase_callback(char* buffer, int size, int, void* passphrase) {
    const auto& text = *static_cast<const std::string*>(passphrase);
    // `size` is the room in OpenSSL's buffer. A passphrase that does not fit is given as length 0
    // rather than cut short; no terminator is written because the length is returned.
    if (text.empty() || static_cast<int>(text.size()) > size) return 0;
    std::copy(text.begin(), text.end(), buffer);
    return static_cast<int>(text.size());
}

}  // namespace

Result<Ed25519Signer> load_ed25519_signer(const std::filesystem::path& key_file, const std::string& passphrase) {
    auto context = [&] { return fmt::format("cannot read the private key {}", display_path(key_file)); };
    auto text = read_small_file(key_file, MAX_KEY_FILE_SIZE);
    if (!text) return with_context(text.error(), context());
    if (!*text) return with_context(Error("no such file"), context());
    // The BIO reads straight from `text` without copying, so `text` has to outlive it. The cast to
    // int cannot overflow, since the file was read with a limit of 64 KiB.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf((*text)->data(), static_cast<int>((*text)->size())),
                                                 BIO_free);
    EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_callback,
                                                  const_cast<std::string*>(&passphrase))
                        : nullptr;
    if (!raw) return with_context(Error(openssl_text()), context());
    // Takes ownership at once, so the returns below free the key. The deleter travels with the
    // pointer, which lets the signer hold a plain shared_ptr<void>; copies of a signer share this
    // one key.
    std::shared_ptr<void> key(raw, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
    if (EVP_PKEY_get_id(raw) != EVP_PKEY_ED25519) return with_context(Error("not an Ed25519 key"), context());
    Ed25519Signer signer;
    std::size_t length = signer.public_key.size();
    if (EVP_PKEY_get_raw_public_key(raw, signer.public_key.data(), &length) != 1 || length != 32)
        return with_context(Error(openssl_text()), context());
    signer.key = std::move(key);
    return signer;
}

}  // namespace launcher
