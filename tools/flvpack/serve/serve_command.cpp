/*
 * Turns the arguments of `flvpack serve` into one ServeOptions and runs a Server with it. RunServe
 * reads the config file first and the command line second, and both pass through ParseOption,
 * which finds a name in one of three tables whose entries write straight into the options; an
 * argument that is no option is taken as a stream. Checks that need the whole set come after that:
 * how the options go together, then the secrets and files they name. The functions hand their
 * message back as text, and RunServe picks the exit status that goes with it.
 */
#include "serve/serve_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "input/open_input.h"
#include "rtmp/rtmp_url.h"
#include "serve/base/config_lines.h"
#include "serve/base/deadlines.h"
#include "serve/base/names.h"
#include "serve/net/tls_context.h"
#include "serve/server.h"

namespace flvtool {

// Written by hand, as are the messages in the tables below: a default, a bound or a name changed
// there has to be changed here too.
const char kServeUsage[] =
    "usage: flvpack serve [--config FILE] [--listen HOST:PORT] [--rtmp HOST:PORT] [options]\n"
    "                     [NAME=INPUT ...]\n"
    "\n"
    "Serves each INPUT live as HTTP-FLV at http://HOST:PORT/NAME.flv, with a page that\n"
    "plays them at / and their state at /streams (JSON) and /metrics (Prometheus).\n"
    "\n"
    "  NAME=INPUT        INPUT is anything `flvpack mux -i` reads: a live URL (udp://,\n"
    "                    srt://, rtsp://, tcp://), - for standard input, a FIFO, or a file,\n"
    "                    played at its own pace. NAME: letters, digits, - _ and .\n"
    "  --config FILE     options from FILE, one a line, named without their dashes\n"
    "                    (listen 0.0.0.0:8080), # comments, streams as stream NAME=INPUT;\n"
    "                    what the command line gives wins\n"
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
    "  --threads N       network threads (default: one per CPU this process may use)\n"
    "  --rtmp ADDR       take RTMP publishers (OBS, FFmpeg, encoders) on HOST:PORT (1935 is\n"
    "                    the convention): rtmp://HOST:PORT/APP/NAME is served at /APP/NAME.flv\n"
    "  --rtmps ADDR      the same over TLS (OBS's rtmps://), with --tls-cert and --tls-key\n"
    "  --publish-key KEY the stream key publishers give as NAME?key=KEY (8 characters or\n"
    "                    more); without one, only publishers on this machine (loopback)\n"
    "                    are taken\n"
    "  --publish-key-file FILE  the same key, read from the file's first line: not on a\n"
    "                    command line that other users can read; SIGHUP reads it again\n"
    "  --publish-keys FILE  a key per stream: lines of APP/NAME KEY (# comments); a name\n"
    "                    not in it is refused (unless --publish-key gives a key for all);\n"
    "                    SIGHUP reads it again\n"
    "  --record DIR      record every stream as FLV files in DIR/APP/NAME/ (DIR/NAME/ for\n"
    "                    those of the command line), named by their start in UTC;\n"
    "                    unfinished ones (NAME.flv.part) are completed at the next start;\n"
    "                    made if missing, it must be writable, and one server's only\n"
    "  --record-segment S  a new file at the first key frame after S seconds (default:\n"
    "                    one per publication; new parameter sets always start one)\n"
    "  --record-queue BYTES  how much of a stream may wait for a disk that does not keep\n"
    "                    up before its recording stops until the next file (default 64M;\n"
    "                    K and M suffixes)\n"
    "  --record-streams PATTERN  record only the streams whose name matches (live/*,\n"
    "                    cam?; as in the shell, * and ? never match a /; again for\n"
    "                    several)\n"
    "  --api-token-file FILE  turn on the control API, POST /api/close?stream=APP/NAME or\n"
    "                    ?viewer=ID, for \"Authorization: Bearer TOKEN\" with the file's\n"
    "                    first line, from the addresses /streams answers; SIGHUP reads it\n"
    "                    again\n"
    "  --hls on|off      every stream is also HLS and Low-Latency HLS at /APP/NAME.m3u8\n"
    "                    (/NAME.m3u8 for those of the command line); default on\n"
    "  --hls-segment S   HLS segments are cut at the first key frame after S seconds\n"
    "                    (default 1)\n"
    "  --hls-part MS     Low-Latency HLS parts of about MS milliseconds (default 200; 0:\n"
    "                    plain HLS)\n"
    "  --hls-window N    the segments a playlist lists (default 7)\n"
    "  --srt HOST:PORT   take SRT callers too (MPEG-TS): publishers with the stream id\n"
    "                    #!::r=APP/NAME,m=publish (or publish:APP/NAME), keys and hooks as\n"
    "                    for RTMP; each served at /APP/NAME.flv\n"
    "  --srt-passphrase-file FILE  SRT callers must encrypt with the passphrase on the\n"
    "                    file's first line (10 to 79 characters)\n"
    "  --srt-latency MS  the SRT receiver's latency budget (default 120)\n"
    "  --publish-grace S how long a published stream waits for its publisher to come back\n"
    "                    before its viewers' streams end (default 10)\n"
    "  --play-secret S   streams play only from signed URLs, /NAME.flv?expires=UNIX&token=HEX\n"
    "                    with HEX the HMAC-SHA256 (key S, 16 characters or more) of\n"
    "                    \"/NAME.flv?expires=UNIX\"\n"
    "  --play-secret-file FILE  the same secret, read from the file's first line; SIGHUP\n"
    "                    reads it again\n"
    "  --stats-allow CIDR  who besides this machine may read /streams (it lists viewers'\n"
    "                    addresses) and /metrics, such as 10.0.0.0/8 (again for several)\n"
    "  --tls-cert FILE   serve HTTPS too: the certificate (PEM, then its chain), with\n"
    "  --tls-key FILE    its private key (PEM); SIGHUP loads both again\n"
    "  --https ADDR      HOST:PORT for HTTPS (default: --listen's host, port 8443)\n"
    "  --push NAME=URL   also publish stream NAME to rtmp://HOST[:PORT]/APP/KEY (again\n"
    "                    and again for several targets; rtmps:// over TLS); NAME may be\n"
    "                    a published APP/NAME: pushed from its publication to the end of\n"
    "                    its grace, across its publisher's restarts\n"
    "  --insecure        rtmps:// pushes: take the servers' certificates unchecked\n"
    "  --on-publish URL  ask a web backend before a publish is taken: a POST of JSON (event,\n"
    "                    app, name, query, client, protocol, id, time); a 2xx answer allows,\n"
    "                    anything else, or none within --hook-timeout, refuses\n"
    "  --on-play URL     the same before a play (HTTP, WebSocket, RTMP)\n"
    "  --on-unpublish URL  tell the backend a publication ended (in order per stream,\n"
    "                    retried for 10 minutes while it fails)\n"
    "  --on-stop URL     tell it a viewer left (with bytes, seconds, frames dropped)\n"
    "  --on-record URL   tell it a recorded file is complete (path, start, duration, bytes)\n"
    "  --hook-timeout S  how long a decision waits for the backend (default 3)\n"
    "  --hook-secret-file FILE  sign every hook's body: X-Flvpack-Signature: sha256=HEX,\n"
    "                    the HMAC-SHA256 of the body with the file's first line as key;\n"
    "                    SIGHUP reads it again\n"
    "\n"
    "A network source that fails is opened again, with backoff; viewers stay and go on at\n"
    "the next key frame. Ctrl-C ends every viewer's stream and exits.\n"
    "\n"
    "Exit status: 0 after Ctrl-C or SIGTERM; 2 when the command line is wrong; 1 when\n"
    "what it names cannot be used (the config file, a key, secret or certificate file, a\n"
    "source, a port, the record directory).\n";

namespace {

// Exit status 2: the command line is wrong (an option, a value, options
// that do not go together); 1: what it names cannot be used (the config
// file or a line of it, a key, secret or certificate file, a source, a
// port, the record directory).
int Fail(const std::string& message) {
    std::fprintf(stderr, "flvpack serve: %s\n", message.c_str());
    return 2;
}

// A wrong line in the config file ends here as well, with 1, although the same mistake on the
// command line gives 2.
int Refuse(const std::string& message) {
    std::fprintf(stderr, "flvpack serve: %s\n", message.c_str());
    return 1;
}

// Decimal digits, then at most one K or M (of 1024). `max` bounds the value after the suffix is
// applied, and `out` is written only on success. Signs, blanks and fractions are refused.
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
    // A suffix alone, such as "K", has no number in it.
    if (end == 0) return false;
    for (size_t i = 0; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
        // Checked at each digit, so v is never above `max` when it is multiplied by 10. The
        // largest `max` in this file is 2^30, far from where that could overflow.
        if (v > max) return false;
    }
    // Divides the bound instead of multiplying the value, which could overflow. With a bound of
    // 2^30, "1024M" gives 1024 against 1024 and passes; "1025M" does not.
    if (v > max / scale) return false;
    out = v * scale;
    return true;
}

// A hook's URL: http:// or https://, and a host.
bool HookUrl(const std::string& url, std::string& out) {
    const size_t scheme = url.rfind("https://", 0) == 0 ? 8 : url.rfind("http://", 0) == 0 ? 7 : 0;
    if (scheme == 0 || url.size() == scheme || url[scheme] == '/') return false;
    out = url;
    return true;
}

// Splits at the last colon, so an IPv6 address keeps its own: "[::]:8080" gives host "::" and port
// "8080". ":8080" is refused for its empty host. `host` and `port` may have been written even when
// the answer is false.
bool SplitListen(const std::string& text, std::string& host, std::string& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned long long n = 0;
    // ParseUnsigned would take "8K" as 8192; asking for a digit at the end keeps suffixes out of
    // ports. Port 0 passes.
    return !host.empty() && ParseUnsigned(port, 65535, n) && port.back() >= '0' &&
           port.back() <= '9';
}

// The entry of an option table for `arg`, or null.
template <typename Option, size_t N>
const Option* FindOption(const Option (&table)[N], const std::string& arg) {
    // Names are compared whole: a shortened option such as --rec is not found. Any table will do
    // whose entries have a `name`.
    for (const Option& option : table) {
        if (arg == option.name) return &option;
    }
    return nullptr;
}

// The options that take a number: its bounds, whether K and M may follow
// it, what the message asks for, where it goes.
struct NumberOption {
    const char* name;
    // Both bounds are allowed values, and both apply after K or M: "64K" is compared as 65536.
    unsigned long long min, max;
    bool suffixes;
    // Follows "--name needs " in the message, and repeats the bounds in words; the two have to
    // agree.
    const char* need;
    // Called only with a number within the bounds, so the casts to narrower types lose nothing as
    // long as the maximum fits the field.
    void (*set)(ServeOptions&, unsigned long long);
};

// A new numeric option needs only an entry here: ParseOption does the reading, the bounds and the
// message. Options given in seconds are stored in milliseconds, so their maximum times 1000 has to
// fit 32 bits.
const NumberOption kNumberOptions[] = {
    {"--max-delay", 100, 600000, false, "milliseconds from 100 to 600000",
     [](ServeOptions& o, unsigned long long n) { o.limits.maxDelayMs = static_cast<uint32_t>(n); }},
    {"--max-queue", 64 * 1024, 1ull << 30, true, "bytes from 64K to 1024M",
     [](ServeOptions& o, unsigned long long n) {
         o.limits.maxQueueBytes = static_cast<size_t>(n);
     }},
    {"--stall-timeout", 1, 3600, false, "seconds from 1 to 3600",
     [](ServeOptions& o, unsigned long long n) {
         // At most 3600 s, which is 3600000 ms.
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
    {"--record-segment", 1, 86400, false, "seconds from 1 to 86400",
     [](ServeOptions& o, unsigned long long n) {
         // A day at most, 86400000 ms, still well within 32 bits. 0 is below the minimum, so one
         // file per publication is had by leaving the option out, not by giving 0.
         o.recordSegmentMs = static_cast<uint32_t>(n * 1000);
     }},
    {"--record-queue", 64 * 1024, 1ull << 30, true, "bytes from 64K to 1024M",
     [](ServeOptions& o, unsigned long long n) { o.recordQueueBytes = static_cast<size_t>(n); }},
    {"--hook-timeout", 1, 60, false, "seconds from 1 to 60",
     [](ServeOptions& o, unsigned long long n) {
         o.hookTimeoutMs = static_cast<uint32_t>(n * 1000);
     }},
    {"--threads", 1, 256, false, "a number from 1 to 256",
     [](ServeOptions& o, unsigned long long n) { o.threads = static_cast<unsigned>(n); }},
    {"--hls-segment", 1, 60, false, "seconds from 1 to 60",
     [](ServeOptions& o, unsigned long long n) {
         o.hls.segmentMs = static_cast<uint32_t>(n * 1000);
     }},
    {"--hls-part", 0, 5000, false, "milliseconds from 0 (no parts) to 5000",
     [](ServeOptions& o, unsigned long long n) { o.hls.partMs = static_cast<uint32_t>(n); }},
    {"--hls-window", 3, 100, false, "a number of segments from 3 to 100",
     [](ServeOptions& o, unsigned long long n) { o.hls.window = static_cast<uint32_t>(n); }},
    {"--srt-latency", 20, 10000, false, "milliseconds from 20 to 10000",
     [](ServeOptions& o, unsigned long long n) { o.srtLatencyMs = static_cast<uint32_t>(n); }},
};

// The options that take text: what the message asks for, and what takes
// the value (false: it is not one; with `why` set, for that reason).
struct TextOption {
    const char* name;
    const char* need;
    // An entry may store the value before it judges it. That does no harm in RunServe, where a
    // false ends the run before the options are used.
    bool (*take)(ServeOptions&, const std::string&, std::string& why);
};

// Files are only named here, not opened: reading waits until all options are in. An option that
// stores one value replaces the earlier one, which is how the command line wins over the config
// file. --push and --record-streams append instead, so there the command line adds to the file's
// entries.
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
    {"--srt-passphrase-file", "a file that holds the passphrase (10 to 79 characters)",
     [](ServeOptions& o, const std::string& v, std::string&) {
         o.srtPassphraseFile = v;
         return true;
     }},
    // A secret given as it is, or in a file (read once the options are
    // all in, and again on SIGHUP): the one given last wins.
    {"--publish-key", kPublishKeyRule,
     [](ServeOptions& o, const std::string& v, std::string&) {
         // Clearing the other source is what makes the last one win: with publish-key-file in the
         // config file and --publish-key on the command line, only the key is left. The key is
         // judged here at once; one in a file is not looked at before LoadSecrets.
         o.secretSources.publishKey = v;
         o.secretSources.publishKeyFile.clear();
         return ValidPublishKey(v);
     }},
    {"--publish-key-file", "a file that holds the key",
     [](ServeOptions& o, const std::string& v, std::string&) {
         o.secretSources.publishKeyFile = v;
         o.secretSources.publishKey.clear();
         return true;
     }},
    {"--publish-keys", "a file of APP/NAME KEY lines",
     [](ServeOptions& o, const std::string& v, std::string&) {
         // Clears neither of the two above: keys per stream and a key for all can be given
         // together.
         o.secretSources.publishKeysFile = v;
         return true;
     }},
    {"--play-secret", kPlaySecretRule,
     [](ServeOptions& o, const std::string& v, std::string&) {
         // The same rule as for the publish key: either the secret or its file remains, never
         // both.
         o.secretSources.playSecret = v;
         o.secretSources.playSecretFile.clear();
         return ValidPlaySecret(v);
     }},
    {"--play-secret-file", "a file that holds the secret",
     [](ServeOptions& o, const std::string& v, std::string&) {
         o.secretSources.playSecretFile = v;
         o.secretSources.playSecret.clear();
         return true;
     }},
    {"--on-publish", "an http:// or https:// URL",
     [](ServeOptions& o, const std::string& v, std::string&) { return HookUrl(v, o.onPublish); }},
    {"--on-play", "an http:// or https:// URL",
     [](ServeOptions& o, const std::string& v, std::string&) { return HookUrl(v, o.onPlay); }},
    {"--on-unpublish", "an http:// or https:// URL",
     [](ServeOptions& o, const std::string& v, std::string&) { return HookUrl(v, o.onUnpublish); }},
    {"--on-record", "an http:// or https:// URL",
     [](ServeOptions& o, const std::string& v, std::string&) { return HookUrl(v, o.onRecord); }},
    {"--on-stop", "an http:// or https:// URL",
     [](ServeOptions& o, const std::string& v, std::string&) { return HookUrl(v, o.onStop); }},
    {"--hls", "on or off",
     [](ServeOptions& o, const std::string& v, std::string&) {
         // Any other word stores false as well, but is then refused by the next line.
         o.hls.enabled = v == "on";
         return v == "on" || v == "off";
     }},
    {"--record", "a folder",
     [](ServeOptions& o, const std::string& v, std::string&) {
         o.recordDir = v;
         // An empty value is possible on the command line, as when a shell variable in quotes is
         // not set.
         return !v.empty();
     }},
    {"--record-streams", "a pattern such as live/* or cam",
     [](ServeOptions& o, const std::string& v, std::string&) {
         o.recordStreams.push_back(v);
         // Only an empty pattern is refused. One that matches no stream is not noticed here, as
         // publishers may bring names that are not known yet.
         return !v.empty();
     }},
    {"--api-token-file", "a file that holds the token",
     [](ServeOptions& o, const std::string& v, std::string&) {
         o.secretSources.apiTokenFile = v;
         return true;
     }},
    {"--hook-secret-file", "a file that holds the secret",
     [](ServeOptions& o, const std::string& v, std::string&) {
         o.secretSources.hookSecretFile = v;
         return true;
     }},
    {"--stats-allow", "an address range such as 10.0.0.0/8 or fd00::/8",
     [](ServeOptions& o, const std::string& v, std::string&) { return o.statsAllow.Add(v); }},
    {"--push", "NAME=rtmp://HOST[:PORT]/APP/KEY",
     [](ServeOptions& o, const std::string& v, std::string& why) {
         const size_t eq = v.find('=');
         RtmpTarget target;
         // Leaves `why` empty, so the message falls back to the form in `need`; a URL that does
         // not parse can bring its own reason.
         if (eq == std::string::npos) return false;
         if (!ParseRtmpUrl(v.substr(eq + 1), target, why)) return false;
         // The URL was parsed only to find mistakes now; its text is what is stored. Whether the
         // name is a known stream cannot be asked yet, since the stream may come later on the
         // command line: CheckServeOptions does that.
         o.pushes.emplace_back(v.substr(0, eq), v.substr(eq + 1));
         return true;
     }},
};

// The options that take HOST:PORT: where they go and an example for the
// message.
struct ListenOption {
    const char* name;
    // Pointers to members let one branch of ParseOption fill the host and port of whichever
    // listener was named; another listener takes a row in the table and no new code.
    std::string ServeOptions::*host;
    std::string ServeOptions::*port;
    const char* example;
};

// For all but --listen, the checks further down read an empty port as "not asked for", so the port
// is the field to test, not the host.
const ListenOption kListenOptions[] = {
    {"--listen", &ServeOptions::host, &ServeOptions::port, "127.0.0.1:8080 or [::]:8080"},
    {"--rtmp", &ServeOptions::rtmpHost, &ServeOptions::rtmpPort, "127.0.0.1:1935 or 0.0.0.0:1935"},
    {"--rtmps", &ServeOptions::rtmpsHost, &ServeOptions::rtmpsPort,
     "127.0.0.1:1936 or 0.0.0.0:443"},
    {"--https", &ServeOptions::httpsHost, &ServeOptions::httpsPort,
     "127.0.0.1:8443 or 0.0.0.0:443"},
    {"--srt", &ServeOptions::srtHost, &ServeOptions::srtPort, "127.0.0.1:9000 or 0.0.0.0:9000"},
};

// NAME=INPUT: one stream more, or false with the reason.
bool AddStream(const std::string& arg, ServeOptions& options, std::set<std::string>& names,
               std::string& why) {
    // Split at the first '=', so an input may contain others, as a URL with a query does. "cam="
    // is refused for its missing input.
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq + 1 == arg.size()) {
        why = "'" + arg + "': give streams as NAME=INPUT";
        return false;
    }
    const std::string name = arg.substr(0, eq);
    if (!ValidName(name)) {
        why = "'" + name + "': a stream name is letters, digits, - _ and ., 64 at most";
        return false;
    }
    // `names` is shared by the config file and the command line, so a stream given in both is an
    // error. Unlike an option's value, it is not replaced by the later one.
    if (!names.insert(name).second) {
        why = "two streams named '" + name + "'";
        return false;
    }
    // Reached only with a valid, new name, so each entry in options.streams has its name in
    // `names` as well.
    options.streams.emplace_back(name, arg.substr(eq + 1));
    return true;
}

// What the options say together: "" when they make a server, or what is
// wrong. Without --https, HTTPS listens on --listen's host at port 8443.
std::string CheckServeOptions(ServeOptions& options, const std::set<std::string>& names) {
    // True when exactly one of the two is given; none or both pass.
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        return "HTTPS needs both --tls-cert and --tls-key";
    }
    if ((!options.httpsPort.empty() || !options.rtmpsPort.empty()) && options.tlsCert.empty()) {
        // With both listeners given and no certificate, the message speaks of --https.
        return std::string(options.httpsPort.empty() ? "--rtmps" : "--https") +
               " needs --tls-cert and --tls-key";
    }
    if (!options.tlsCert.empty() && options.httpsPort.empty()) {
        // Done here and not while parsing, because --listen may come after --tls-cert: only now is
        // options.host final. A certificate by itself therefore turns HTTPS on, also when it was
        // given for --rtmps.
        options.httpsHost = options.host;
        options.httpsPort = "8443";
    }
    // Two readers of one standard input would each get a part of its bytes.
    if (std::count_if(options.streams.begin(), options.streams.end(),
                      [](const auto& stream) { return stream.second == "-"; }) > 1) {
        return "only one stream can read standard input";
    }
    // A push names a stream of the command line, or one that publishers
    // give (APP/NAME), pushed once it is published.
    for (const auto& push : options.pushes) {
        const std::string& name = push.first;
        const size_t slash = name.find('/');
        // "live/cam" has the form of a published name, APP/NAME, with both halves valid; "cam" has
        // no slash and can only be a stream of the command line or the config file.
        const bool published = slash != std::string::npos && ValidName(name.substr(0, slash)) &&
                               ValidName(name.substr(slash + 1));
        // Known streams pass first: they need no RTMP listener to be pushed.
        if (names.count(name) != 0) continue;
        if (!published) return "--push: no stream named '" + name + "'";
        if (options.rtmpPort.empty() && options.rtmpsPort.empty()) {
            // Without a listener for publishers such a name could wait for ever, so it is said at
            // the start.
            return "--push " + name + ": a published stream needs --rtmp or --rtmps";
        }
    }
    return "";
}

// What the options name that cannot be used: "" or the first such thing.
// A file (or FIFO) that cannot be read now is a mistake to say at once,
// not a stream that never starts; a network source that is down is tried
// again and again, as it is later.
std::string CheckNamed(const ServeOptions& options) {
    if (!options.tlsCert.empty()) {
        std::string error;
        // Loaded only to learn whether it can be; the result is dropped here.
        if (!LoadTlsContext(options.tlsCert, options.tlsKey, error)) return error;
    }
    for (const auto& [name, input] : options.streams) {
        if (input == "-" || IsUrl(input)) continue;
        // access() asks without opening. Opening a FIFO to read would wait here until something
        // opened it to write.
        if (::access(input.c_str(), R_OK) != 0) {
            return name + ": cannot read " + input + ": " + std::strerror(errno);
        }
    }
    return "";
}

// One option, from the command line or a line of the config file: `arg`
// is its name with its dashes; `value` gives its value, false when there
// is none.
enum class Parsed { Ok, Help, Wrong, Unknown };

// `value` is called only by options that take one, since on the command line the call uses up the
// next argument. For Wrong, `why` holds the whole message. Unknown leaves it alone, and the caller
// words that itself, as the config file and the command line say it differently.
Parsed ParseOption(const std::string& arg, const std::function<bool(std::string&)>& value,
                   ServeOptions& options, std::set<std::string>& names, std::string& why) {
    std::string v;
    unsigned long long n = 0;
    if (arg == "--help" || arg == "-h") return Parsed::Help;
    if (const ListenOption* listen = FindOption(kListenOptions, arg)) {
        // On success the host and port are already in the options: SplitListen writes through the
        // entry's pointers to members.
        if (!value(v) || !SplitListen(v, options.*listen->host, options.*listen->port)) {
            why = arg + " needs HOST:PORT, such as " + listen->example;
            return Parsed::Wrong;
        }
    } else if (const TextOption* text = FindOption(kTextOptions, arg)) {
        if (!value(v) || !text->take(options, v, why)) {
            // A reason given by the entry goes before the general one, so `why` has to be empty
            // when this is called.
            why = why.empty() ? arg + " needs " + text->need : arg + ": " + why;
            return Parsed::Wrong;
        }
    } else if (arg == "--insecure") {
        options.insecure = true;
    } else if (arg == "--loop") {
        // --loop and --insecure never ask for a value, so the argument after them is read as the
        // next option or stream.
        options.stream.loop = true;
    } else if (const NumberOption* option = FindOption(kNumberOptions, arg)) {
        // The order counts: ParseUnsigned refuses empty text, so v.back() has a character to look
        // at. Letters sort after '9', so the last test finds a suffix where none is allowed:
        // "--max-delay 1K" would be 1024, within its bounds, and is refused only by it.
        if (!value(v) || !ParseUnsigned(v, option->max, n) || n < option->min ||
            (!option->suffixes && v.back() > '9')) {
            why = arg + " needs " + option->need;
            return Parsed::Wrong;
        }
        option->set(options, n);
    } else if (arg.size() > 1 && arg[0] == '-') {
        // A lone "-" does not come here: it goes on to AddStream, which answers with the
        // NAME=INPUT form.
        return Parsed::Unknown;
    } else if (!AddStream(arg, options, names, why)) {
        return Parsed::Wrong;
    }
    return Parsed::Ok;
}

// --config FILE: one option a line, named as the long option without its
// dashes, its value after a space (`listen 0.0.0.0:8080`); `stream
// NAME=INPUT` for a stream; blank lines and # comments. A wrong line is
// named by the file and its number.
bool ReadConfig(const std::string& path, ServeOptions& options, std::set<std::string>& names,
                std::string& why) {
    std::string text;
    // The whole file is read before its first line is parsed, so a file that cannot be read
    // changes no option.
    if (!ReadSettingsFile(path, text, why)) return false;
    return ParseServeConfig(text, path, options, names, why);
}

}  // namespace

// Each line becomes an option name and a value for ParseOption, so the file follows the same
// tables and bounds as the command line. `path` serves only the messages; nothing is opened here.
// `options` and `names` are added to, not reset, and keep what came before a wrong line.
bool ParseServeConfig(const std::string& text, const std::string& path, ServeOptions& options,
                      std::set<std::string>& names, std::string& why) {
    return ForEachConfigLine(
        text, TrailingComments::kAllowed,
        [&](int number, const std::string& line, std::string& wrong) {
            const size_t end = line.find_first_of(" \t");
            const std::string name = line.substr(0, end);
            const std::string rest =
                end == std::string::npos ? "" : line.substr(line.find_first_not_of(" \t", end));
            // Unlike on the command line, an empty value counts as none, and a value never comes
            // from the next line.
            auto value = [&rest](std::string& into) {
                if (rest.empty()) return false;
                into = rest;
                return true;
            };
            Parsed parsed = Parsed::Ok;
            if (name == "stream") {
                // The result is not needed: a failure leaves its reason in `wrong`, which is
                // tested below. "stream" with nothing after it fails there as well.
                AddStream(rest, options, names, wrong);
            } else if (name[0] == '-' || name == "config" || name == "help") {
                // A file cannot name another config file. "help" has to stop here because
                // ParseOption would answer Help, which nothing below deals with. Names with their
                // dashes are refused, so there is one way to write each.
                parsed = Parsed::Unknown;
            } else if ((name == "loop" || name == "insecure") && !rest.empty()) {
                // ParseOption never asks these two for a value, so without this test "loop no"
                // would turn looping on.
                wrong = name + " takes no value";
            } else {
                // With the dashes in front, the name can never be taken for a stream by
                // ParseOption's last branch.
                parsed = ParseOption("--" + name, value, options, names, wrong);
            }
            if (parsed == Parsed::Unknown) {
                // Replaces whatever `wrong` held; Unknown comes without a message of its own.
                wrong = "'" + name + "' is not an option";
                // The form of other files (listen=0.0.0.0:8080).
                if (name.find('=') != std::string::npos) {
                    wrong +=
                        "; a line is a name, a space and its value (listen "
                        "0.0.0.0:8080), or stream NAME=INPUT";
                }
            }
            // From here on an empty `wrong` is the only sign of success, so each branch above has
            // to fill it when it fails.
            if (wrong.empty()) return true;
            // The file's names have no dashes: its messages neither.
            if (wrong.compare(0, name.size() + 2, "--" + name) == 0) wrong.erase(0, 2);
            wrong = path + ":" + std::to_string(number) + ": " + wrong;
            return false;
        },
        why);
}

// `argv` begins with the first argument to parse, not with a program's name: index 0 is read like
// the others.
int RunServe(int argc, char** argv) {
    ServeOptions options;
    std::set<std::string> names;
    std::string why;
    // The file first, so that what the command line says wins.
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) != "--config") continue;
        if (i + 1 >= argc) return Fail("--config needs a file");
        // More than one --config may be given: they are read in order into the same options, the
        // later ones over the earlier.
        if (!ReadConfig(argv[i + 1], options, names, why)) return Refuse(why);
    }
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--config") {
            // Skips the file's name too, or it would be taken for a stream. The first pass has
            // made sure that there is one.
            ++i;
            continue;
        }
        // Holds `i` by reference: taking a value moves the loop on, so that it is not parsed again
        // as an argument. It takes whatever comes next, even another option's name, and leaves it
        // to the option to refuse that.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        switch (ParseOption(arg, value, options, names, why)) {
            case Parsed::Help:
                std::fputs(kServeUsage, stdout);
                // Ends at the first --help, without looking at later arguments or at whether the
                // options go together. A config file has been read by then, so a mistake in it is
                // reported in place of the help.
                return 0;
            case Parsed::Wrong:
                return Fail(why);
            case Parsed::Unknown:
                return Fail("unknown option '" + arg + "' (try --help)");
            case Parsed::Ok:
                break;
        }
    }
    // May still change the options (the default for HTTPS), so it comes before whatever uses them.
    const std::string wrong = CheckServeOptions(options, names);
    if (!wrong.empty()) return Fail(wrong);
    // Waits until all options are in: only then is it settled whether a secret comes from its text
    // or from its file.
    if (!LoadSecrets(options.secretSources, options.secrets, why)) return Refuse(why);
    const std::string unusable = CheckNamed(options);
    if (!unusable.empty()) return Refuse(unusable);
    // These are the ways a stream can come in. --listen, --https and --push only give streams out,
    // so they are not enough by themselves.
    if (options.streams.empty() && options.rtmpPort.empty() && options.rtmpsPort.empty() &&
        options.srtPort.empty()) {
        return Fail(
            "nothing to serve: give NAME=INPUT, --rtmp HOST:PORT or --srt HOST:PORT (try --help)");
    }
    // The deadline is a chrono duration and the input wants a plain count of microseconds. This
    // and the next two settings are made after parsing, and no option reaches them.
    options.stream.input.readTimeoutUs = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(deadlines::kSourceSilence).count());
    options.stream.input.arrivalOrder = true;
    options.stream.input.quiet = true;
    // Declared after `options`, so it is destroyed before them.
    Server server(options);
    return server.Run();
}

}  // namespace flvtool
