/*
 * Gathers the secrets from the given values and the files that replace them, and holds what comes
 * from a file to the length and character rules. LoadSecrets drives it: single-secret files are
 * cut to their first line and then checked, while the file of stream keys is parsed line by line.
 * The first failure stops the load with a reason that names the file.
 */
#include "serve/admission/secrets.h"

#include <sstream>

#include "serve/base/config_lines.h"
#include "serve/base/names.h"
#include "serve/base/text_file.h"

namespace flvtool {

const char kPublishKeyRule[] = "a key of 8 characters or more, without & ? = or spaces";
const char kPlaySecretRule[] = "a secret of 16 characters or more";

bool ValidPublishKey(const std::string& key) {
    return key.size() >= 8 && key.find_first_of("&?= \t") == std::string::npos;
}

bool ValidPlaySecret(const std::string& secret) { return secret.size() >= 16; }

namespace {

// A file that holds one secret: its first line, without the line end and
// trailing spaces (what an editor or `echo` leaves).
bool ReadSecretFile(const std::string& path, std::string& out, std::string& why) {
    std::string text;
    if (!ReadTextFile(path, kSecretFileLimit, text, why)) {
        why = path + ": " + why;
        return false;
    }
    // Without a newline, find gives npos and substr takes the whole text. A file that starts with
    // a newline yields an empty secret, which the caller's length check refuses.
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
    }
    out = line;
    return true;
}

bool ReadPublishKeys(const std::string& path, std::map<std::string, std::string>& keys,
                     std::string& why) {
    std::string text;
    if (!ReadSettingsFile(path, text, why)) return false;
    return ParsePublishKeys(text, path, keys, why);
}

}  // namespace

// Lines of "APP/NAME KEY", blank lines and # comments. A bad line is
// named by its number, never shown (it may hold a key).
bool ParsePublishKeys(const std::string& text, const std::string& path,
                      std::map<std::string, std::string>& keys, std::string& why) {
    const bool read = ForEachConfigLine(
        text, TrailingComments::kNone,
        [&](int number, const std::string& line, std::string& wrong) {
            // Splitting on whitespace means a key with a space in it shows up as a third field,
            // and the line is refused. "live/cam abcd1234" passes; "live/cam abcd 1234" fails, its
            // key being only 4 long.
            std::istringstream fields(line);
            std::string name, key, extra;
            fields >> name >> key;
            const size_t slash = name.find('/');
            const bool ok = slash != std::string::npos && ValidName(name.substr(0, slash)) &&
                            ValidName(name.substr(slash + 1)) && key.size() >= 8 &&
                            key.find_first_of("&?=") == std::string::npos && !(fields >> extra);
            if (!ok) {
                wrong = path + ": line " + std::to_string(number) +
                        " is not APP/NAME KEY (a key of 8 characters or more, without & ? =)";
                return false;
            }
            // A name listed twice keeps the key of its later line. Entries go straight into
            // `keys`, so after a failure it still holds the lines before the bad one.
            keys[name] = key;
            return true;
        },
        why);
    if (!read) return false;
    if (keys.empty()) {
        why = path + ": no APP/NAME KEY line";
        return false;
    }
    return true;
}

bool LoadSecrets(const SecretSources& sources, Secrets& out, std::string& why) {
    // Filled apart from `out`, which is assigned at the very end: a failed load leaves the
    // caller's secrets as they were.
    Secrets s;
    s.publishKey = sources.publishKey;
    // A file wins over a value given directly, as ReadSecretFile overwrites it.
    if (!sources.publishKeyFile.empty()) {
        if (!ReadSecretFile(sources.publishKeyFile, s.publishKey, why)) return false;
        if (!ValidPublishKey(s.publishKey)) {
            why = sources.publishKeyFile + ": needs " + kPublishKeyRule;
            return false;
        }
    }
    if (!sources.publishKeysFile.empty() &&
        !ReadPublishKeys(sources.publishKeysFile, s.publishKeys, why)) {
        return false;
    }
    s.playSecret = sources.playSecret;
    if (!sources.playSecretFile.empty()) {
        if (!ReadSecretFile(sources.playSecretFile, s.playSecret, why)) return false;
        if (!ValidPlaySecret(s.playSecret)) {
            why = sources.playSecretFile + ": needs " + kPlaySecretRule;
            return false;
        }
    }
    // The hook secret and the API token have no direct value, so without a file they stay empty.
    // Both follow the play secret's rule of 16 characters.
    if (!sources.hookSecretFile.empty()) {
        if (!ReadSecretFile(sources.hookSecretFile, s.hookSecret, why)) return false;
        if (!ValidPlaySecret(s.hookSecret)) {
            why = sources.hookSecretFile + ": needs " + kPlaySecretRule;
            return false;
        }
    }
    if (!sources.apiTokenFile.empty()) {
        if (!ReadSecretFile(sources.apiTokenFile, s.apiToken, why)) return false;
        if (!ValidPlaySecret(s.apiToken)) {
            why = sources.apiTokenFile + ": needs " + kPlaySecretRule;
            return false;
        }
    }
    out = std::move(s);
    return true;
}

}  // namespace flvtool
