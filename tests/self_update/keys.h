// Ed25519 key pairs for the self-update's suites, made by openssl at run
// time (never a real key), the private half encrypted with a passphrase kept
// in a file beside it.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "self_update/crypto.h"
#include "support/installer_support.h"

namespace launcher::self_update_test {

struct TestKey {
    std::filesystem::path key_file;
    std::filesystem::path passphrase_file;
    Ed25519Signer signer;
};

inline TestKey make_test_key(const std::filesystem::path& folder, const std::string& name) {
    using installer_test::quote;
    std::filesystem::create_directories(folder);
    TestKey key{folder / (name + ".pem"), folder / (name + ".pass"), {}};
    const std::string passphrase = "a passphrase of " + name;
    if (!installer_test::run("printf '%s\\n' '" + passphrase + "' > " + quote(key.passphrase_file) + " && " +
                             INSTALLER_OPENSSL " genpkey -algorithm ed25519 -aes-256-cbc -pass file:" +
                             quote(key.passphrase_file) + " -out " + quote(key.key_file) + " 2>/dev/null"))
        throw std::runtime_error("openssl could not make a key");
    auto signer = load_ed25519_signer(key.key_file, passphrase);
    if (!signer) throw std::runtime_error("the test key does not load");
    key.signer = *signer;
    return key;
}

}  // namespace launcher::self_update_test
