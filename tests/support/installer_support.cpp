/*
 * Gives tests real peers to work against: servers run as child processes, certificates from
 * openssl, and archives. Each server class keeps a folder for its child, and its constructor
 * returns only once a port file or an open port shows the child is ready, or else throws. The
 * HTTPS servers use the certificate test_ca makes on first use, and trusting_test_ca puts the
 * matching CA text into download options.
 */
#include "support/installer_support.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace launcher {

namespace installer_test {

using namespace std::chrono_literals;

// Reads the pipe to its end before pclose, so a command with much output cannot block on a full
// pipe. A failed command is reported here only when output is null; a caller that passes a string
// must report for itself, as make_7z does.
bool run(const std::string& command, std::string* output) {
    std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) return false;
    std::string text;
    std::array<char, 4096> buffer;
    while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), got);
    int status = pclose(pipe);
    if (output) *output = text;
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok && !output) ADD_FAILURE() << "command failed: " << command << "\n" << text;
    return ok;
}

std::string quote(const fs::path& path) {
    std::string quoted = "'";
    for (char c : path.string()) {
        // Single quotes know no escape in the shell, so the string is closed, an escaped quote
        // added and the string opened again: it's becomes 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

const TestCa& test_ca() {
    static TempDir dir;
    static TestCa ca = [] {
        TestCa made{dir / "ca.pem", dir / "server.pem", dir / "server.key", {}};
        write_file(dir / "server.ext",
                   "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        std::string openssl = INSTALLER_OPENSSL;
        std::string d = quote(dir.path());
        // The third command signs the server's request with the CA key, so it needs server.ext and
        // the files of the first two; && stops at the first failure.
        bool ok = run(openssl + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2" +
                      " -subj /CN=quorvel-test-ca -keyout " + d + "/ca.key -out " + d + "/ca.pem" +
                      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
                  run(openssl + " req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1" +
                      " -keyout " + d + "/server.key -out " + d + "/server.csr") &&
                  run(openssl + " x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                      "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem");
        if (!ok) throw std::runtime_error("cannot make the test CA");
        made.ca_text = read_file(made.ca_pem);
        return made;
    }();
    return ca;
}

ChildProcess::ChildProcess(std::vector<std::string> argv) {
    std::vector<char*> args;
    // The pointers lead into argv's strings, which must stay unchanged until posix_spawn returns.
    // The first must be a path, since posix_spawn does not search PATH.
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // 50 checks 20 ms apart give the child about one second to end after SIGTERM. SIGKILL cannot
    // be ignored, so the blocking waitpid that follows it returns and leaves no zombie.
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool ChildProcess::running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

namespace {

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back. Closing the
// socket frees it again, so another process can take it first; Nginx therefore makes several
// attempts.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

}  // namespace

ScriptedServer::ScriptedServer() {
    const TestCa& ca = test_ca();
    fs::path port_file = dir_ / "port";
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        INSTALLER_PYTHON, std::string(INSTALLER_FIXTURES) + "/https_server.py", ca.server_pem.string(),
        ca.server_key.string(), port_file.string(), (dir_ / "state").string()});
    // The server chooses its port and tells it through this file, so the file also marks
    // readiness. 500 waits of 20 ms allow about 10 seconds.
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(20ms);
    if (!fs::exists(port_file)) throw std::runtime_error("the scripted server did not start");
    port_ = std::stoi(read_file(port_file));
}

std::string ScriptedServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Reads the log afresh on each call. A missing log gives an empty list, and a line without all
// five fields is skipped.
std::vector<SentResponse> ScriptedServer::responses(const std::string& name) const {
    std::vector<SentResponse> sent;
    std::ifstream log(dir_ / "state" / "sent" / (name + ".log"));
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        SentResponse response;
        if (fields >> response.status >> response.range >> response.body_bytes >> response.began >> response.ended)
            sent.push_back(response);
    }
    return sent;
}

// The number under way can rise only when a response begins, so counting at each start is enough.
// Ends are exclusive: spans 0-2, 1-3 and 2-4 count 1, 2 and 2, as the first is over when the third
// begins, so the result is 2.
std::size_t most_at_once(const std::vector<SentResponse>& responses) {
    std::size_t most = 0;
    for (const SentResponse& at : responses) {
        std::size_t under_way = 0;
        for (const SentResponse& other : responses) under_way += other.began <= at.began && at.began < other.ended;
        most = std::max(most, under_way);
    }
    return most;
}

std::uint64_t ScriptedServer::bytes_sent(const std::string& name) const {
    std::uint64_t total = 0;
    for (const auto& response : responses(name)) total += response.body_bytes;
    return total;
}

void ScriptedServer::release(const std::string& name) const { write_file(dir_ / "state" / "go" / name, "go"); }

namespace {

int wait_for_port_file(const fs::path& port_file) {
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(20ms);
    if (!fs::exists(port_file)) throw std::runtime_error("a test server did not start");
    return std::stoi(read_file(port_file));
}

}  // namespace

ConnectProxy::ConnectProxy(int refuse) {
    std::vector<std::string> command{INSTALLER_PYTHON, std::string(INSTALLER_FIXTURES) + "/connect_proxy.py",
                                     (dir_ / "port").string(), (dir_ / "log").string()};
    if (refuse != 0) command.push_back(std::to_string(refuse));
    process_ = std::make_unique<ChildProcess>(std::move(command));
    port_ = wait_for_port_file(dir_ / "port");
}

std::vector<std::string> ConnectProxy::tunnels() const {
    std::vector<std::string> lines;
    std::string text = read_file(dir_ / "log");
    // Text after the last newline still counts as a line, as substr cuts the length to what is
    // left. A final newline adds no empty entry.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Each attempt writes a configuration with newly picked ports and waits until both accept
// connections, for about 5 seconds (250 waits of 20 ms) or until nginx exits. After five attempts
// it throws with the error log.
Nginx::Nginx(const fs::path& root) {
    const TestCa& ca = test_ca();
    fs::create_directories(dir_ / "tmp");
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_h2_ = free_port();
        port_h1_ = free_port();
        if (port_h1_ == port_h2_) continue;
        std::string d = dir_.path().string();
        std::string tls = "        ssl_certificate " + ca.server_pem.string() + ";\n        ssl_certificate_key " +
                          ca.server_key.string() + ";\n        root " + root.string() + ";\n" +
                          "        location = /moved { return 302 /client.7z; }\n";
        // Without daemon and master process, nginx stays the process that ChildProcess started, so
        // signalling that one stops the server. Pid, log and temp paths lie in this object's
        // folder, which keeps instances apart.
        write_file(dir_ / "nginx.conf",
                   "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n" +
                       "error_log " + d + "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n" +
                       "    access_log " + d + "/access.log;\n" +
                       "    client_body_temp_path " + d + "/tmp/body;\n    proxy_temp_path " + d + "/tmp/proxy;\n" +
                       "    fastcgi_temp_path " + d + "/tmp/fastcgi;\n    uwsgi_temp_path " + d + "/tmp/uwsgi;\n" +
                       "    scgi_temp_path " + d + "/tmp/scgi;\n    default_type application/octet-stream;\n" +
                       "    server {\n        listen 127.0.0.1:" + std::to_string(port_h2_) + " ssl http2;\n" + tls +
                       "    }\n    server {\n        listen 127.0.0.1:" + std::to_string(port_h1_) + " ssl;\n" +
                       tls + "    }\n}\n");
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            INSTALLER_NGINX, "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"});
        for (int i = 0; i < 250; ++i) {
            if (accepts_connections(port_h2_) && accepts_connections(port_h1_)) return;
            if (!process_->running()) break;
            std::this_thread::sleep_for(20ms);
        }
        process_.reset();
    }
    throw std::runtime_error("nginx did not start: " + read_file(dir_ / "error.log"));
}

std::string Nginx::url(const std::string& path, bool http2) const {
    return "https://127.0.0.1:" + std::to_string(http2 ? port_h2_ : port_h1_) + path;
}

// Unsigned arithmetic wraps at 32 bits, so a seed gives the same text on every machine. Word and
// separator come from higher bits of state, because the lowest bits of such a generator repeat
// quickly.
std::string text_bytes(std::size_t size, unsigned seed) {
    static const char* const WORDS[] = {"quorvel", "launcher", "archive", "segment", "dictionary", "map", "sound",
                                        "texture", "the", "of", "a", "client", "game", "unpack", "download", "byte"};
    std::string text;
    // One round adds at most 16 characters (a ten-letter word, a separator and five digits), so
    // the text never outgrows this reserve before it is cut to size.
    text.reserve(size + 16);
    std::uint32_t state = seed * 2654435761u + 7;
    while (text.size() < size) {
        state = state * 1664525u + 1013904223u;
        text += WORDS[(state >> 20) % std::size(WORDS)];
        text += (state >> 8) % 7 == 0 ? '\n' : ' ';
        if ((state >> 12) % 5 == 0) text += std::to_string(state % 100000);
    }
    text.resize(size);
    return text;
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

void write_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
    fs::create_directories(root);
    for (const auto& [name, contents] : files) {
        if (name.ends_with('/')) fs::create_directories(root / name);
        else write_file(root / name, contents);
    }
}

// Folders get entries even when they hold files: a file a/b gives both "a/" and "a/b". A missing
// root gives an empty map, just as an empty folder does.
std::map<std::string, std::string> read_tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(root)) return tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(item.path(), root).generic_string();
        // Links are tested first because is_directory follows them and would list a link to a
        // folder as a folder.
        if (item.is_symlink()) tree[name] = "<symlink>";
        else if (item.is_directory()) tree[name + "/"] = "";
        else tree[name] = read_file(item.path());
    }
    return tree;
}

// Changing into source makes the stored names relative to it, so a relative archive path would be
// taken from there too. switches is left unquoted so that the shell can split it into several.
void make_7z(const fs::path& source, const fs::path& archive, const std::string& switches) {
    std::string output;
    std::string command = "cd " + quote(source) + " && " + INSTALLER_7ZZ + " a -t7z -bd " + switches + " " +
                          quote(archive) + " .";
    if (!run(command, &output)) ADD_FAILURE() << command << "\n" << output;
}

void write_7z(const std::string& spec_json, const fs::path& archive) {
    fs::path spec = archive.string() + ".json";
    write_file(spec, spec_json);
    run(std::string(INSTALLER_PYTHON) + " " + INSTALLER_FIXTURES + "/write_7z.py " + quote(spec) + " " +
        quote(archive));
}

// The sink takes the sending end and channel_ keeps the receiving one. The repaint callback holds
// this, so the recorder must stay at one address while the sink is in use.
EventRecorder::EventRecorder()
    : channel_(make_event_channel()),
      sink_(std::make_unique<ProgressSink>(std::move(channel_.sender), [this] { ++repaints_; })) {}

ProgressEvents& EventRecorder::meter(ProgressPhase phase, MonotonicClock clock) {
    // Held by pointer, so references handed out earlier stay valid when the vector grows.
    meters_.push_back(std::make_unique<ProgressEvents>(*sink_, phase, std::move(clock)));
    return *meters_.back();
}

// Takes what is waiting without blocking and adds it to seen_, so each call returns the whole
// history, not just the new events.
std::vector<InstallEvent> EventRecorder::events() {
    InstallEvent event;
    while (channel_.receiver.try_receive(event) == EventReceiver::Status::Received) seen_.push_back(event);
    return seen_;
}

DownloadOptions trusting_test_ca() {
    DownloadOptions options;
    options.ca_pem = test_ca().ca_text;
    options.progress_clock = [frozen = std::chrono::steady_clock::now()] { return frozen; };
    return options;
}

// Mounting needs privileges the test may lack; a failure only leaves mounted_ false, and the
// destructor then unmounts nothing.
SmallDisk::SmallDisk(const fs::path& folder, std::uint64_t size, bool read_only) : folder_(folder) {
    fs::create_directories(folder_);
    mounted_ = mount("tmpfs", folder_.c_str(), "tmpfs", read_only ? MS_RDONLY : 0,
                     ("size=" + std::to_string(size)).c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH removes the mount from the tree even while a file in it is open, where a plain
    // unmount would fail as busy.
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace installer_test

}  // namespace launcher
