// launcher-cli's side of the self-update. Main thread.
//
// self-update --check [--url URL] [--ca-file PEM] [--key HEX] [--platform NAME] [--json]
//   asks the release file as the launcher does at start (the built-in URL
//   and key unless given) and says what it found: a newer launcher, none,
//   a refusal (and why) or no answer. Exit 0 when it answered (newer or
//   not), 1 on a refusal or no answer, 2 on a usage error.
//
// sign-release --key KEY.pem [--passphrase-file FILE|-] --version V --out FILE
//              PLATFORM=EXECUTABLE=URL...
//   makes the signed release file naming each executable's size and SHA-256
//   under its platform and URL. The key's passphrase comes from the file,
//   or from standard input with "-" (a pipe), never from the command line.
#pragma once

#include <span>

namespace launcher {

int run_self_update_command(std::span<char*> args);
int run_sign_release_command(std::span<char*> args);

}  // namespace launcher
