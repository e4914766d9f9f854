// The secrets serve checks publishers and players against: the stream key
// for every stream, each stream's own key, and the play secret that signs
// URLs. Each can be given as it is or, so that it is not on a command line
// every local user can read, in a file; files are read at start and again
// on SIGHUP, so that a key can be revoked without a restart.
#ifndef FLVPACK_TOOLS_SERVE_SECRETS_H
#define FLVPACK_TOOLS_SERVE_SECRETS_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace flvtool {

struct Secrets {
    // The stream key every publisher gives (NAME?key=KEY); none: only
    // publishers on loopback are taken.
    std::string publishKey;
    std::map<std::string, std::string> publishKeys;  // APP/NAME: its own key
    // With a secret, every stream is played from signed URLs only
    // (serve/admission/play_token.h).
    std::string playSecret;
    // Signs the bodies of the backend's hooks (serve/backend/hook_client.h).
    std::string hookSecret;
    // The control API's bearer token (serve/backend/control_api.h); none: no API.
    std::string apiToken;
};

// Where they come from: a value given as it is, or a file that holds it.
struct SecretSources {
    std::string publishKey, publishKeyFile;
    std::string publishKeysFile;  // lines of APP/NAME KEY
    std::string playSecret, playSecretFile;
    std::string hookSecretFile, apiTokenFile;

    bool anyFile() const {
        return !publishKeyFile.empty() || !publishKeysFile.empty() || !playSecretFile.empty() ||
               !hookSecretFile.empty() || !apiTokenFile.empty();
    }
};

// The rules every key and secret meets, for messages.
extern const char kPublishKeyRule[];  // "a key of 8 characters or more, ..."
extern const char kPlaySecretRule[];
bool ValidPublishKey(const std::string& key);
bool ValidPlaySecret(const std::string& secret);

// Reads what the sources name into `out`; false with the reason (which
// names a file and a line, never shows a secret).
bool LoadSecrets(const SecretSources& sources, Secrets& out, std::string& why);

// A file of stream keys as read (`path` names it in `why`): lines of
// "APP/NAME KEY", blank lines and # comments. A bad line is named by its
// number, never shown (it may hold a key).
bool ParsePublishKeys(const std::string& text, const std::string& path,
                      std::map<std::string, std::string>& keys, std::string& why);

// The secrets in force, replaced whole on SIGHUP; read from any thread.
class SecretStore {
public:
    explicit SecretStore(Secrets secrets)
        : current_(std::make_shared<const Secrets>(std::move(secrets))) {}
    std::shared_ptr<const Secrets> current() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return current_;
    }
    void Replace(Secrets secrets) {
        auto fresh = std::make_shared<const Secrets>(std::move(secrets));
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = std::move(fresh);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Secrets> current_;
};

}  // namespace flvtool

#endif
