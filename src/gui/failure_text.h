// What the message line says when an install fails: a sentence for the
// causes a player can act on, told apart by the error's kind where the
// failure happened (never by its words), and the error chain itself for every
// other cause. The chain stays in the tooltip, the log and launcher-cli.
//
// Plain functions on values; any thread may call them.
#pragma once

#include <string>

#include "job/progress.h"

namespace launcher {

// The sentence for `failed`: "Cancelled" for the player's own Cancel, a
// sentence with an action for the known causes, else the message (the chain).
std::string failure_sentence(const Failed& failed);

// True when the failure is the player's own Cancel.
bool is_cancel(const Failed& failed);

}  // namespace launcher
