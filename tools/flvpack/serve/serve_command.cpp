#include "serve/serve_command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "rtmp/rtmp_url.h"
#include "serve/names.h"
#include "serve/server.h"

namespace flvtool {

const char kServeUsage[] =
    "usage: flvpack serve [--listen HOST:PORT] [--rtmp HOST:PORT] [options] [NAME=INPUT ...]\n"
    "\n"
    "Serves each INPUT live as HTTP-FLV at http://HOST:PORT/NAME.flv, with a page that\n"
    "plays them at / and their state at /streams (JSON) and /metrics (Prometheus).\n"
    "\n"
    "  NAME=INPUT        INPUT is anything `flvpack mux -i` reads: a live URL (udp://,\n"
    "                    srt://, rtsp://, tcp://), - for standard input, a FIFO, or a file,\n"
    "                    played at its own pace. NAME: letters, digits, - _ and .\n"
    "  --listen ADDR     HOST:PORT to listen on (default 127.0.0.1:8080; 0.0.0.0:8080 or\n"
    "                    [::]:8080 for every interface)\n"
    "  --loop            play files again and again, time running on\n"
    "  --max-delay MS    how far a viewer may fall behind before it skips to the next\n"
    "                    key frame (default 2000)\n"
    "  --max-queue BYTES the same in bytes queued (default 4M; K and M suffixes)\n"
    "  --stall-timeout S a viewer that takes nothing for this long is closed (default 20)\n"
    "  --latency MS      gather each viewer's tags for up to MS of the stream before one\n"
    "                    write: fewer writes, less CPU per viewer, MS more delay (default 0)\n"
    "  --max-connections N  HTTP connections held at once, viewers included; more are\n"
    "                    answered 503 and closed (default 10000)\n"
    "  --max-publishers N  RTMP connections held at once, apart from those; more are\n"
    "                    refused after the handshake (default 1000)\n"
    "  --threads N       network threads (default: one per core)\n"
    "  --rtmp ADDR       take RTMP publishers (OBS, FFmpeg, encoders) on HOST:PORT (1935 is\n"
    "                    the convention): rtmp://HOST:PORT/APP/NAME is served at /APP/NAME.flv\n"
    "  --rtmps ADDR      the same over TLS (OBS's rtmps://), with --tls-cert and --tls-key\n"
    "  --publish-key KEY the stream key publishers give as NAME?key=KEY; without one, only\n"
    "                    publishers on this machine (loopback) are taken\n"
    "  --publish-keys FILE  a key per stream: lines of APP/NAME KEY (# comments); a name\n"
    "                    not in it is refused (unless --publish-key gives a key for all)\n"
    "  --publish-grace S how long a published stream waits for its publisher to come back\n"
    "                    before its viewers' streams end (default 10)\n"
    "  --play-secret S   streams play only from signed URLs, /NAME.flv?expires=UNIX&token=HEX\n"
    "                    with HEX the HMAC-SHA256 (key S) of \"/NAME.flv?expires=UNIX\"\n"
    "  --stats-allow CIDR  who besides this machine may read /streams (it lists viewers'\n"
    "                    addresses) and /metrics, such as 10.0.0.0/8 (again for several)\n"
    "  --tls-cert FILE   serve HTTPS too: the certificate (PEM, then its chain), with\n"
    "  --tls-key FILE    its private key (PEM); SIGHUP loads both again\n"
    "  --https ADDR      HOST:PORT for HTTPS (default: --listen's host, port 8443)\n"
    "  --push NAME=URL   also publish stream NAME to rtmp://HOST[:PORT]/APP/KEY (again\n"
    "                    and again for several targets; rtmps:// over TLS)\n"
    "  --insecure        rtmps:// pushes: take the servers' certificates unchecked\n"
    "\n"
    "A network source that fails is opened again, with backoff; viewers stay and go on at\n"
    "the next key frame. Ctrl-C ends every viewer's stream and exits.\n";

namespace {

int Fail(const std::string& message) {
    std::fprintf(stderr, "flvpack serve: %s\n", message.c_str());
    return 2;
}

bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long& out) {
    if (text.empty() || text.size() > 20) return false;
    unsigned long long v = 0, scale = 1;
    size_t end = text.size();
    if (text.back() == 'K' || text.back() == 'k') {
        scale = 1024;
        --end;
    } else if (text.back() == 'M' || text.back() == 'm') {
        scale = 1024 * 1024;
        --end;
    }
    if (end == 0) return false;
    for (size_t i = 0; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
        if (v > max) return false;
    }
    if (v > max / scale) return false;
    out = v * scale;
    return true;
}

bool SplitListen(const std::string& text, std::string& host, std::string& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned long long n = 0;
    return !host.empty() && ParseUnsigned(port, 65535, n) && port.back() >= '0' &&
           port.back() <= '9';
}

// --publish-keys FILE: lines of "APP/NAME KEY", blank lines and # comments.
// A bad line is named by its number, never shown (it may hold a key).
bool ReadPublishKeys(const std::string& path, std::map<std::string, std::string>& keys,
                     std::string& why) {
    std::ifstream in(path);
    if (!in) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::istringstream fields(line);
        std::string name, key, extra;
        fields >> name >> key;
        const size_t slash = name.find('/');
        const bool ok = slash != std::string::npos && ValidName(name.substr(0, slash)) &&
                        ValidName(name.substr(slash + 1)) && key.size() >= 8 &&
                        key.find_first_of("&?=") == std::string::npos && !(fields >> extra);
        if (!ok) {
            why = path + ": line " + std::to_string(number) +
                  " is not APP/NAME KEY (a key of 8 characters or more, without & ? =)";
            return false;
        }
        keys[name] = key;
    }
    if (keys.empty()) {
        why = path + ": no APP/NAME KEY line";
        return false;
    }
    return true;
}

// The entry of an option table for `arg`, or null.
template <typename Option, size_t N>
const Option* FindOption(const Option (&table)[N], const std::string& arg) {
    for (const Option& option : table) {
        if (arg == option.name) return &option;
    }
    return nullptr;
}

// The options that take a number: its bounds, whether K and M may follow
// it, what the message asks for, where it goes.
struct NumberOption {
    const char* name;
    unsigned long long min, max;
    bool suffixes;
    const char* need;
    void (*set)(ServeOptions&, unsigned long long);
};

const NumberOption kNumberOptions[] = {
    {"--max-delay", 100, 600000, false, "milliseconds from 100 to 600000",
     [](ServeOptions& o, unsigned long long n) { o.limits.maxDelayMs = static_cast<uint32_t>(n); }},
    {"--max-queue", 64 * 1024, 1ull << 30, true, "bytes from 64K to 1024M",
     [](ServeOptions& o, unsigned long long n) {
         o.limits.maxQueueBytes = static_cast<size_t>(n);
     }},
    {"--stall-timeout", 1, 3600, false, "seconds from 1 to 3600",
     [](ServeOptions& o, unsigned long long n) {
         o.limits.stallMs = static_cast<uint32_t>(n * 1000);
     }},
    {"--latency", 0, 1000, false, "milliseconds from 0 to 1000",
     [](ServeOptions& o, unsigned long long n) { o.limits.latencyMs = static_cast<uint32_t>(n); }},
    {"--publish-grace", 1, 3600, false, "seconds from 1 to 3600",
     [](ServeOptions& o, unsigned long long n) {
         o.publishGraceMs = static_cast<uint32_t>(n * 1000);
     }},
    {"--max-connections", 1, 1000000, false, "a number from 1 to 1000000",
     [](ServeOptions& o, unsigned long long n) { o.maxConnections = static_cast<size_t>(n); }},
    {"--max-publishers", 1, 100000, false, "a number from 1 to 100000",
     [](ServeOptions& o, unsigned long long n) { o.maxPublishers = static_cast<size_t>(n); }},
    {"--threads", 1, 256, false, "a number from 1 to 256",
     [](ServeOptions& o, unsigned long long n) { o.threads = static_cast<unsigned>(n); }},
};

// The options that take text: what the message asks for, and what takes
// the value (false: it is not one; with `why` set, for that reason).
struct TextOption {
    const char* name;
    const char* need;
    bool (*take)(ServeOptions&, const std::string&, std::string& why);
};

const TextOption kTextOptions[] = {
    {"--tls-cert", "a PEM file",
     [](ServeOptions& o, const std::string& v, std::string&) {
         o.tlsCert = v;
         return true;
     }},
    {"--tls-key", "a PEM file",
     [](ServeOptions& o, const std::string& v, std::string&) {
         o.tlsKey = v;
         return true;
     }},
    {"--publish-key", "a key of 8 characters or more, without & ? = or spaces",
     [](ServeOptions& o, const std::string& v, std::string&) {
         o.publishKey = v;
         return v.size() >= 8 && v.find_first_of("&?= \t") == std::string::npos;
     }},
    {"--publish-keys", "a file of APP/NAME KEY lines",
     [](ServeOptions& o, const std::string& v, std::string& why) {
         return ReadPublishKeys(v, o.publishKeys, why);
     }},
    {"--play-secret", "a secret of 16 characters or more",
     [](ServeOptions& o, const std::string& v, std::string&) {
         o.playSecret = v;
         return v.size() >= 16;
     }},
    {"--stats-allow", "an address range such as 10.0.0.0/8 or fd00::/8",
     [](ServeOptions& o, const std::string& v, std::string&) { return o.statsAllow.Add(v); }},
    {"--push", "NAME=rtmp://HOST[:PORT]/APP/KEY",
     [](ServeOptions& o, const std::string& v, std::string& why) {
         const size_t eq = v.find('=');
         RtmpTarget target;
         if (eq == std::string::npos) return false;
         if (!ParseRtmpUrl(v.substr(eq + 1), target, why)) return false;
         o.pushes.emplace_back(v.substr(0, eq), v.substr(eq + 1));
         return true;
     }},
};

// The options that take HOST:PORT: where they go and an example for the
// message.
struct ListenOption {
    const char* name;
    std::string ServeOptions::*host;
    std::string ServeOptions::*port;
    const char* example;
};

const ListenOption kListenOptions[] = {
    {"--listen", &ServeOptions::host, &ServeOptions::port, "127.0.0.1:8080 or [::]:8080"},
    {"--rtmp", &ServeOptions::rtmpHost, &ServeOptions::rtmpPort, "127.0.0.1:1935 or 0.0.0.0:1935"},
    {"--rtmps", &ServeOptions::rtmpsHost, &ServeOptions::rtmpsPort,
     "127.0.0.1:1936 or 0.0.0.0:443"},
    {"--https", &ServeOptions::httpsHost, &ServeOptions::httpsPort,
     "127.0.0.1:8443 or 0.0.0.0:443"},
};

// NAME=INPUT: one stream more, or false with the reason.
bool AddStream(const std::string& arg, ServeOptions& options, std::set<std::string>& names,
               std::string& why) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq + 1 == arg.size()) {
        why = "'" + arg + "': give streams as NAME=INPUT";
        return false;
    }
    const std::string name = arg.substr(0, eq);
    if (!ValidName(name)) {
        why = "'" + name + "': a stream name is letters, digits, - _ and .";
        return false;
    }
    if (!names.insert(name).second) {
        why = "two streams named '" + name + "'";
        return false;
    }
    options.streams.emplace_back(name, arg.substr(eq + 1));
    return true;
}

// What the options say together: "" when they make a server, or what is
// wrong. Without --https, HTTPS listens on --listen's host at port 8443.
std::string CheckServeOptions(ServeOptions& options, const std::set<std::string>& names) {
    if (options.streams.empty() && options.rtmpPort.empty() && options.rtmpsPort.empty()) {
        return "nothing to serve: give NAME=INPUT or --rtmp HOST:PORT (try --help)";
    }
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        return "HTTPS needs both --tls-cert and --tls-key";
    }
    if ((!options.httpsPort.empty() || !options.rtmpsPort.empty()) && options.tlsCert.empty()) {
        return std::string(options.httpsPort.empty() ? "--rtmps" : "--https") +
               " needs --tls-cert and --tls-key";
    }
    if (!options.tlsCert.empty() && options.httpsPort.empty()) {
        options.httpsHost = options.host;
        options.httpsPort = "8443";
    }
    if (std::count_if(options.streams.begin(), options.streams.end(),
                      [](const auto& stream) { return stream.second == "-"; }) > 1) {
        return "only one stream can read standard input";
    }
    for (const auto& push : options.pushes) {
        if (names.count(push.first) == 0) return "--push: no stream named '" + push.first + "'";
    }
    return "";
}

}  // namespace

int RunServe(int argc, char** argv) {
    ServeOptions options;
    std::set<std::string> names;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string v, why;
        unsigned long long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kServeUsage, stdout);
            return 0;
        } else if (const ListenOption* listen = FindOption(kListenOptions, arg)) {
            if (!value(v) || !SplitListen(v, options.*listen->host, options.*listen->port)) {
                return Fail(arg + " needs HOST:PORT, such as " + listen->example);
            }
        } else if (const TextOption* text = FindOption(kTextOptions, arg)) {
            if (!value(v) || !text->take(options, v, why)) {
                return Fail(why.empty() ? arg + " needs " + text->need : arg + ": " + why);
            }
        } else if (arg == "--insecure") {
            options.insecure = true;
        } else if (arg == "--loop") {
            options.stream.loop = true;
        } else if (const NumberOption* option = FindOption(kNumberOptions, arg)) {
            if (!value(v) || !ParseUnsigned(v, option->max, n) || n < option->min ||
                (!option->suffixes && v.back() > '9')) {
                return Fail(arg + " needs " + option->need);
            }
            option->set(options, n);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Fail("unknown option '" + arg + "' (try --help)");
        } else if (!AddStream(arg, options, names, why)) {
            return Fail(why);
        }
    }
    const std::string wrong = CheckServeOptions(options, names);
    if (!wrong.empty()) return Fail(wrong);
    // A live source that sends nothing for this long has failed, and is
    // opened again.
    options.stream.input.readTimeoutUs = 5000000;
    options.stream.input.arrivalOrder = true;
    options.stream.input.quiet = true;
    Server server(options);
    return server.Run();
}

}  // namespace flvtool
