/*
 * Turns the kind of a failed job into the words the player reads. The choice rests on
 * `failed.kind` alone: most kinds return a fixed sentence, and a full disk may add figures from
 * `failed.shortage`. Cancelled and Other give back `failed.message` unchanged, so whatever text
 * the job put there reaches the screen.
 */
#include "gui/failure_text.h"

#include <fmt/format.h>

#include "base/bytes.h"

namespace launcher {

bool is_cancel(const Failed& failed) { return failed.kind == ErrorKind::Cancelled; }

// The switch names its kinds and has no default, so a compiler that warns about unhandled
// enumerators can point out a newly added one. Until it gets a case, such a kind ends at the last
// return and shows the raw message.
std::string failure_sentence(const Failed& failed) {
    switch (failed.kind) {
        case ErrorKind::Cancelled:
            return failed.message;
        case ErrorKind::Unreachable:
            return "The server cannot be reached. Check your internet connection, or try again later.";
        case ErrorKind::ConnectionLost:
            return "The connection to the server was lost. Check your internet connection and try again.";
        case ErrorKind::NotFound:
            return "The game client is not on the server. Please tell the server's operators.";
        case ErrorKind::Insecure:
            return "The connection is not secure (certificate refused). Check the computer's date and time, or a "
                   "proxy.";
        // The figures are optional, so this case has two endings. With `at_least` set, `needed` is
        // only a lower bound and the sentence reads "needs more than ...". Without a shortage it
        // falls out of the inner `if` to the general sentence.
        case ErrorKind::NoSpace:
            if (const auto& shortage = failed.shortage) {
                return fmt::format("Not enough disk space: the client needs {}{}, {} free. Free some space or choose "
                                   "another folder.",
                                   shortage->at_least ? "more than " : "", format_bytes(shortage->needed),
                                   format_bytes(shortage->free));
            }
            return "The disk is full. Free some space or choose another folder.";
        case ErrorKind::AccessDenied:
            return "The install folder cannot be written to. Choose another one with \u201cChange\u2026\u201d.";
        case ErrorKind::Transient:
            return "The server is busy or had a problem. Try again in a few minutes.";
        case ErrorKind::FileInUse:
            return "A file of the game is in use by another program. Close the game (and any program using its "
                   "files) and try again.";
        case ErrorKind::ThroughLink:
            return "The install folder holds a link where the game's files go. Choose another folder with "
                   "\u201cChange\u2026\u201d.";
        case ErrorKind::NotAnArchive:
            return "The server sent something that is not the game client. Please tell the server's operators.";
        case ErrorKind::UnsupportedCoder:
        case ErrorKind::Encrypted:
            return "The game client on the server cannot be unpacked by this launcher. Please tell the server's "
                   "operators.";
        case ErrorKind::Other:
            break;
    }
    return failed.message;
}

}  // namespace launcher
