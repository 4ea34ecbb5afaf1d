/*
 * Starts a private nginx and hands out URLs for its four ports. The constructor prepares the
 * folder and the large file, then calls `tryStart` with fresh ports until one attempt succeeds.
 * Each attempt writes a new configuration, spawns nginx and waits for its pid file and then for
 * its ports. Only a port conflict leads to another attempt; other failures throw with the log.
 * `ports_` is set only after a successful start, and the URL methods read it from there.
 */
#include "tests/support/nginx_server.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <vector>

#include "tests/support/peer.h"
#include "tests/support/wait.h"

namespace pexamo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEchoModule = "/usr/lib/nginx/modules/ngx_http_echo_module.so";
constexpr int kStartAttempts = 5;

// The modules whose temporary paths default to system folders; a build of
// nginx without one of them does not know its *_temp_path directive.
std::vector<std::string> modulesWithTempPaths() {
  static const std::vector<std::string> modules = [] {
    std::vector<std::string> present;
    const auto result = runCommand({"nginx", "-V"}, {}, {.timeout = std::chrono::seconds(10)});
    // nginx prints its build options to stderr, so both streams are searched. A module counts as
    // present unless its "--without-http_..." flag appears.
    const std::string build = result.stdoutText + result.stderrText;
    for (const char* module : {"proxy", "fastcgi", "uwsgi", "scgi"}) {
      if (build.find(std::string("--without-http_") + module + "_module") == std::string::npos) {
        present.emplace_back(module);
      }
    }
    return present;
  }();
  return modules;
}

// As root, nginx would switch its workers to "nobody", who cannot read our
// 0700 folder; any other user cannot switch and needs no directive.
std::string userDirective() {
  if (::geteuid() != 0) return {};
  std::string user = "root";
  std::string groupName = "root";
  // "root" stays in place when the lookup finds no entry. The group is named as well, because
  // nginx would otherwise look for a group with the user's name.
  if (const struct passwd* entry = ::getpwuid(::geteuid())) user = entry->pw_name;
  if (const struct group* entry = ::getgrgid(::getegid())) groupName = entry->gr_name;
  return "user " + user + " " + groupName + ";\n";
}

std::string listen(std::uint16_t port, bool tls) {
  return "    listen 127.0.0.1:" + std::to_string(port) + (tls ? " ssl" : "") + ";\n";
}

std::string tlsDirectives(const CertificateFiles& files) {
  return "    ssl_certificate " + files.certificate.string() + ";\n" + "    ssl_certificate_key " +
         files.privateKey.string() + ";\n" + "    ssl_protocols TLSv1.2 TLSv1.3;\n";
}

bool contains(const std::string& text, std::string_view what) {
  return text.find(what) != std::string::npos;
}

}  // namespace

// `dir_` is declared before the members built from it, so it exists when their paths are made.
NginxServer::NginxServer(NginxOptions options)
    : dir_("pexamo-nginx"),
      docroot_(dir_ / "docroot"),
      logFile_(dir_ / "nginx.log"),
      certificates_(options.certificates ? options.certificates : TestCertificates::shared()),
      largeFileSize_(options.largeFileSize) {
  // nginx creates its own temporary folders but not their parent, so "tmp" has to exist before it
  // starts.
  for (const char* sub : {"docroot", "tmp", "logs"}) fs::create_directory(dir_ / sub);
  if (!fs::exists(kEchoModule)) {
    failPeerStart("nginx", std::string("its echo module is not installed: ") + kEchoModule,
                  logFile_);
  }
  addRandomFile(kLargeFile, largeFileSize_, kLargeFileSeed);

  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    Ports ports;
    std::set<std::uint16_t> picked;
    for (auto* port : {&ports.http, &ports.https, &ports.wrongHost, &ports.clientCertificate}) {
      // A free port may be offered twice before anything binds it. The set refuses a duplicate, so
      // the loop picks again until all four differ.
      do {
        *port = pickFreePort();
      } while (!picked.insert(*port).second);
    }
    if (tryStart(options, ports) == Attempt::started) {
      ports_ = ports;
      return;
    }
  }
  failPeerStart("nginx", "another process took its ports on every attempt", logFile_);
}

// Stops nginx before any member is destroyed, while its folder and certificates are still held.
NginxServer::~NginxServer() {
  process_.stop();
}

NginxServer::Attempt NginxServer::tryStart(const NginxOptions& options, const Ports& ports) {
  const fs::path configFile = dir_ / "nginx.conf";
  const fs::path pidFile = dir_ / "nginx.pid";
  writeFile(configFile, config(options, ports));
  std::error_code ignored;
  fs::remove(pidFile, ignored);
  // Attempts share one log, which is opened for appending. If the first leaves 300 bytes, the
  // second is judged only by what follows them; otherwise an old bind error would make an
  // unrelated failure look like a port conflict.
  const auto logSize = fs::exists(logFile_) ? fs::file_size(logFile_) : 0;

  try {
    // "-e stderr" sends messages from before the configuration is read to the log too. The child
    // is tied to the spawning thread only on the initial thread, since a shorter-lived thread
    // would take nginx down when it ends.
    process_ = Process::spawn({
        .argv = {"nginx", "-p", dir_.path().string() + "/", "-c", configFile.string(), "-e",
                 "stderr"},
        .outputFile = logFile_,
        .workingDirectory = dir_.path(),
        .terminateWithParentThread = onInitialThread(),
    });
  } catch (const std::system_error& error) {
    failPeerStart("nginx", error.what(), logFile_);
  }
  // nginx writes its pid file after it has bound and started listening.
  const auto pidWritten = [&] {
    std::error_code ec;
    if (!fs::exists(pidFile, ec)) return false;
    const std::string text = readFile(pidFile);
    // An empty or unparsable file leaves 0, and a half-written number does not match either, so
    // polling goes on until the whole pid is there.
    int pid = 0;
    std::from_chars(text.data(), text.data() + text.size(), pid);
    return pid == process_.pid();
  };
  // Ends early when nginx exits, so a bad configuration does not use up the timeout. The result is
  // ignored because the checks below tell exit, timeout and success apart.
  waitUntil([&] { return pidWritten() || !process_.isRunning(); }, options.startTimeout);
  if (!process_.isRunning()) {
    const auto status = process_.stop();
    const std::string log = readFile(logFile_);
    // The offset is capped because substr throws when it lies beyond the end of the text.
    if (contains(log.substr(std::min<std::size_t>(logSize, log.size())),
                 "Address already in use")) {
      return Attempt::portTaken;
    }
    failPeerStart("nginx", "it " + status.describe(), logFile_);
  }
  if (!pidWritten()) {
    process_.stop();
    failPeerStart("nginx", "it wrote no pid file in time", logFile_);
  }
  // Each port gets a full startTimeout of its own, so with the default of 20 seconds this loop can
  // take up to 80.
  for (const auto port : {ports.http, ports.https, ports.wrongHost, ports.clientCertificate}) {
    if (!waitUntil([&] { return acceptsConnections(port); }, options.startTimeout)) {
      process_.stop();
      failPeerStart("nginx", "it does not accept connections on port " + std::to_string(port),
                    logFile_);
    }
  }
  return Attempt::started;
}

std::string NginxServer::config(const NginxOptions& options, const Ports& ports) const {
  const std::string dir = dir_.path().string();
  const std::string root = docroot_.string();
  std::string conf;
  // nginx accepts load_module only before the events and http blocks, so it comes first.
  conf += std::string("load_module ") + kEchoModule + ";\n";
  // In the foreground nginx stays the process that was spawned. As a daemon it would fork away,
  // the pid file would not match `process_.pid()`, and stopping the child would miss the server.
  conf += "daemon off;\n";
  conf += "worker_processes 1;\n";
  conf += "pid " + dir + "/nginx.pid;\n";
  conf += "error_log stderr notice;\n";
  conf += userDirective();
  conf += "events { worker_connections 512; }\n";
  conf += "http {\n";
  conf += "  access_log " + dir + "/access.log;\n";
  conf += "  client_body_temp_path " + dir + "/tmp/client_body;\n";
  // Modules missing from the build are left out, because nginx refuses to start on an unknown
  // directive.
  for (const auto& module : modulesWithTempPaths()) {
    conf += "  " + module + "_temp_path " + dir + "/tmp/" + module + ";\n";
  }
  conf += "  types { text/html html; text/plain txt; application/json json; }\n";
  conf += "  default_type application/octet-stream;\n";
  // Uploads of any size; larger bodies than 1 MiB go through a temporary file.
  conf += "  client_max_body_size 0;\n";
  conf += "  client_body_buffer_size 1m;\n";
  conf += "  server_tokens off;\n";

  // This text is pasted into all four server blocks, which keeps the ports alike in what they
  // serve. A directive added here has to be valid at server level, both with and without TLS.
  std::string locations;
  locations += "    root " + root + ";\n";
  locations += "    location / { }\n";
  locations += "    location /slow/ {\n";
  // alias replaces the matched prefix, so /slow/large.bin reads large.bin in the docroot. With
  // root it would look for slow/large.bin there.
  locations += "      alias " + root + "/;\n";
  locations += "      limit_rate " + options.rateLimit + ";\n";
  locations += "      limit_rate_after " + options.rateLimitAfter + ";\n";
  locations += "    }\n";
  // The body has to be read explicitly first, since echo_request_body sends only what has already
  // been read.
  locations += "    location = /echo { echo_read_request_body; echo_request_body; }\n";
  locations += "    location = /headers {\n";
  locations += "      default_type text/plain;\n";
  // "-n" leaves out the newline that echo would add, so the answer is just the received header
  // text.
  locations += "      echo -n $echo_client_request_headers;\n";
  locations += "    }\n";
  locations += "    location /redirect/ { rewrite ^/redirect/(.*)$ /$1 redirect; }\n";
  if (!options.extraServerDirectives.empty()) {
    locations += options.extraServerDirectives + "\n";
  }

  const auto& certs = *certificates_;
  conf += "  server {\n" + listen(ports.http, false) + locations + "  }\n";
  conf += "  server {\n" + listen(ports.https, true) + tlsDirectives(certs.localhost()) +
          locations + "  }\n";
  conf += "  server {\n" + listen(ports.wrongHost, true) + tlsDirectives(certs.wrongHost()) +
          locations + "  }\n";
  conf += "  server {\n" + listen(ports.clientCertificate, true) +
          tlsDirectives(certs.localhost()) + "    ssl_verify_client on;\n" +
          "    ssl_client_certificate " + certs.caCertificate().string() + ";\n" + locations +
          "  }\n";
  conf += "}\n";
  return conf;
}

std::shared_ptr<NginxServer> NginxServer::shared() {
  static SharedInstance<NginxServer> instance;
  return instance.get([] { return std::make_shared<NginxServer>(); });
}

std::string NginxServer::httpUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(ports_.http) + std::string(path);
}

std::string NginxServer::httpsUrl(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(ports_.https) + std::string(path);
}

std::string NginxServer::wrongHostHttpsUrl(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(ports_.wrongHost) + std::string(path);
}

std::string NginxServer::clientCertificateHttpsUrl(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(ports_.clientCertificate) + std::string(path);
}

// `relative` must not start with '/': joining an absolute path drops `docroot_`, and "/a.txt"
// would be written at the root of the file system. Missing parent folders are created, so
// "a/b.txt" works at once.
fs::path NginxServer::addFile(const fs::path& relative, std::string_view contents) const {
  const fs::path target = docroot_ / relative;
  fs::create_directories(target.parent_path());
  writeFile(target, contents);
  return target;
}

std::string NginxServer::addRandomFile(const fs::path& relative, std::size_t size,
                                       std::uint64_t seed) const {
  std::string contents = deterministicBytes(size, seed);
  addFile(relative, contents);
  return contents;
}

}  // namespace pexamo::test
