// Real peers for the installer's tests: a test CA made by openssl, the
// scripted HTTPS server, nginx on loopback, 7-Zip-made and hand-written
// archives, and a recorder for the events a step sends.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "net/download.h"
#include "job/progress.h"
#include "job/progress_events.h"
#include "support/temp_dir.h"

namespace launcher {

namespace installer_test {

namespace fs = std::filesystem;

// Runs a shell command; true on exit status 0. Output goes to `log` when set.
bool run(const std::string& command, std::string* output = nullptr);

std::string quote(const fs::path& path);

// A CA and a certificate for 127.0.0.1 (IP SAN) signed by it, made once per
// test program.
struct TestCa {
    fs::path ca_pem;
    fs::path server_pem;
    fs::path server_key;
    std::string ca_text;
};
const TestCa& test_ca();

// Download options that trust the test CA instead of the built-in roots, with
// the progress clock frozen: events come by the 4 MiB step alone, so their
// sequence is exact however fast the machine is. (The time limits keep the
// real clock.)
DownloadOptions trusting_test_ca();

inline constexpr std::uint64_t MiB = 1024 * 1024;

// A tmpfs of `size` bytes (1 MiB unless given) mounted on `folder` (created)
// for the life of the object, for disk-full cases, or read-only for folders
// that cannot be written; mounted() is false where the machine refuses the
// mount.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& folder, std::uint64_t size = MiB, bool read_only = false);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path folder_;
    bool mounted_ = false;
};

// A child process killed (SIGTERM, then SIGKILL) and reaped on destruction.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool running();

private:
    pid_t pid_ = -1;
};

// One response of the scripted server's /file/ paths: its status, the Range
// asked for ("-" for none), the body bytes it sent, and when (the server's
// clock, in seconds) the request came and the response ended.
struct SentResponse {
    int status = 0;
    std::string range;
    std::uint64_t body_bytes = 0;
    double began = 0;
    double ended = 0;
};
// The most of `responses` that were under way at one time.
std::size_t most_at_once(const std::vector<SentResponse>& responses);

// The scripted server of fixtures_installer/https_server.py.
class ScriptedServer {
public:
    ScriptedServer();
    std::string url(const std::string& path) const;
    int port() const { return port_; }
    // The folder whose files /file/OPTIONS/NAME serves.
    fs::path www() const { return dir_ / "state" / "www"; }
    // The responses of /file/.../NAME so far, and the body bytes they sent.
    std::vector<SentResponse> responses(const std::string& name) const;
    std::uint64_t bytes_sent(const std::string& name) const;
    // Lets the bodies of NAME held by a `hold=A` option go on.
    void release(const std::string& name) const;

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// The CONNECT proxy of fixtures_installer/connect_proxy.py; `tunnels()` are
// the request lines it has seen ("CONNECT 127.0.0.1:PORT HTTP/1.1"). With
// `refuse` (407, 403) it answers every CONNECT with that status instead.
class ConnectProxy {
public:
    explicit ConnectProxy(int refuse = 0);
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> tunnels() const;

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// nginx serving `root` over HTTPS on loopback, one port with HTTP/2 offered
// and one with HTTP/1.1 only.
class Nginx {
public:
    explicit Nginx(const fs::path& root);
    std::string url(const std::string& path, bool http2 = true) const;

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_h2_ = 0;
    int port_h1_ = 0;
};

// Deterministic bytes of the given length (seeded differently per file).
std::string pattern_bytes(std::size_t size, unsigned seed = 1);
// Text of words, which LZMA packs in chunks of its own (random bytes would
// be stored chunks); deterministic per seed.
std::string text_bytes(std::size_t size, unsigned seed);

// Creates files (name -> contents; a name ending in "/" is a folder).
void write_tree(const fs::path& root, const std::map<std::string, std::string>& files);

// Every file below `root` (relative name -> contents) and every folder
// (name + "/" -> "").
std::map<std::string, std::string> read_tree(const fs::path& root);

// `7zz a` of the contents of `source` into `archive` with extra switches.
void make_7z(const fs::path& source, const fs::path& archive, const std::string& switches);

// The hand-written archive of fixtures_installer/write_7z.py from a JSON spec.
void write_7z(const std::string& spec_json, const fs::path& archive);

// The events a step sends, taken from a real channel.
class EventRecorder {
public:
    EventRecorder();
    ProgressSink& sink() { return *sink_; }
    // A step's meter whose counts become `phase`'s events in this recorder,
    // at the pace of `clock`; a new one each call, kept with the recorder.
    ProgressEvents& meter(ProgressPhase phase, MonotonicClock clock = steady_now);
    std::vector<InstallEvent> events();
    int repaints() const { return repaints_; }

private:
    EventChannel channel_;
    std::unique_ptr<ProgressSink> sink_;
    std::vector<std::unique_ptr<ProgressEvents>> meters_;
    std::vector<InstallEvent> seen_;
    int repaints_ = 0;
};

}  // namespace installer_test

}  // namespace launcher
