/*
 * Loads, checks and saves the self-update's JSON memory. Loading reports no error to its caller: a
 * file that is missing, unreadable or misshapen gives an empty memory, so a check can go on
 * without one. refuse_launcher loads, changes and saves the whole file without a lock, which
 * relies on nobody else writing it meanwhile.
 */
#include "self_update/release_memory.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "self_update/release_file.h"
#include "self_update/small_file.h"

namespace launcher {

namespace {

using Json = nlohmann::ordered_json;

// The release file and a little around it.
constexpr std::uint64_t MAX_MEMORY_FILE_SIZE = 2 * MAX_RELEASE_FILE_SIZE + 16 * 1024;

// These words are part of the file's form: read_memory compares against the same ones, so a word
// changed only here would load as ValidatorKind::None.
std::string_view kind_name(ValidatorKind kind) {
    switch (kind) {
        case ValidatorKind::StrongEtag: return "etag";
        case ValidatorKind::LastModified: return "last-modified";
        case ValidatorKind::None: break;
    }
    return "none";
}

std::optional<ReleaseMemory> read_memory(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    ReleaseMemory memory;
    auto text = [&](const char* name) -> std::optional<std::string> {
        auto found = json.find(name);
        if (found == json.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    memory.url = text("url").value_or("");
    memory.release_file = text("release_file").value_or("");
    const std::string kind = text("validator_kind").value_or("none");
    memory.validator.value = text("validator").value_or("");
    memory.validator.kind = kind == "etag"            ? ValidatorKind::StrongEtag
                            : kind == "last-modified" ? ValidatorKind::LastModified
                                                      : ValidatorKind::None;
    // An unknown kind is read as None and its value goes too, so a None validator carries no
    // value.
    if (memory.validator.kind == ValidatorKind::None) memory.validator.value.clear();
    if (auto refused = json.find("refused"); refused != json.end() && refused->is_array()) {
        for (const auto& item : *refused) {
            // The refused list is held to more than the text fields, which fall back to empty: one
            // item that is not a digest drops the whole memory, URL and release text included.
            if (!item.is_string()) return std::nullopt;
            auto digest = from_hex<32>(item.get<std::string>());
            if (!digest) return std::nullopt;
            memory.refused.push_back(*digest);
        }
    }
    if (memory.refused.size() > MAX_REFUSED_LAUNCHERS) return std::nullopt;
    return memory;
}

}  // namespace

ReleaseMemory load_release_memory(const std::filesystem::path& file) {
    auto bytes = read_small_file(file, MAX_MEMORY_FILE_SIZE);
    if (!bytes) {
        logging::self_update().info("the self-update's memory is ignored: {:#}", bytes.error());
        return {};
    }
    // A missing file is no error and is not logged, unlike the other ways to an empty memory.
    if (!*bytes) return {};
    const Json json = Json::parse(**bytes, nullptr, false);
    auto memory = json.is_discarded() ? std::nullopt : read_memory(json);
    if (!memory) {
        logging::self_update().info("the self-update's memory in {} is ignored: it does not fit", display_path(file));
        return {};
    }
    return *memory;
}

Result<> save_release_memory(const std::filesystem::path& file, const ReleaseMemory& memory) {
    Json refused = Json::array();
    for (const Sha256& digest : memory.refused) refused.push_back(to_hex(digest));
    const Json json = {{"url", memory.url},
                       {"validator_kind", kind_name(memory.validator.kind)},
                       {"validator", memory.validator.value},
                       {"release_file", memory.release_file},
                       {"refused", std::move(refused)}};
    // This error code is not looked at: the write that follows decides whether the save succeeded.
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (auto written = platform::write_file_flushed(file, json.dump(2) + "\n"); !written)
        return with_context(written.error(), fmt::format("cannot write {}", display_path(file)));
    return {};
}

Result<> refuse_launcher(const std::filesystem::path& file, const Sha256& launcher) {
    ReleaseMemory memory = load_release_memory(file);
    if (std::ranges::find(memory.refused, launcher) == memory.refused.end()) memory.refused.push_back(launcher);
    // Drops from the front, where the oldest are: with 33 digests and a maximum of 32, one goes.
    // The cap has to hold before saving, since read_memory rejects a longer list and the next load
    // would come back empty.
    if (memory.refused.size() > MAX_REFUSED_LAUNCHERS)
        memory.refused.erase(memory.refused.begin(),
                             memory.refused.end() - static_cast<std::ptrdiff_t>(MAX_REFUSED_LAUNCHERS));
    return save_release_memory(file, memory);
}

}  // namespace launcher
