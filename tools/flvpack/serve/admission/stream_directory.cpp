/*
 * Holds the server's streams and decides who may publish to them. Configured streams are made at
 * construction; published ones are made by TakePublication once the name and key pass, and kept in
 * a table under mutex_. Sweep takes a stream whose publisher has been gone too long out of that
 * table and keeps a weak reference, so that ForEach still reaches it while something else holds
 * it. Wrong keys and wrong API tokens are counted by address under a separate mutex.
 */
#include "serve/admission/stream_directory.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "serve/admission/address_ranges.h"
#include "serve/admission/play_token.h"
#include "serve/base/deadlines.h"
#include "serve/base/names.h"
#include "serve/net/peer_address.h"

namespace flvtool {

StreamDirectory::StreamDirectory(const ServeOptions& options, MakeStream make, Tally& tally)
    : options_(options), secrets_(options.secrets), tally_(tally), make_(std::move(make)) {
    for (const auto& [name, input] : options.streams) configured_[name] = make_(name, input);
}

// A configured stream hides a published one of the same name. configured_ is read without the lock
// because it is filled in the constructor, while published_ changes as publishers come and go.
std::shared_ptr<LiveStream> StreamDirectory::Find(const std::string& name) const {
    if (closed_) return nullptr;
    const auto it = configured_.find(name);
    if (it != configured_.end()) return it->second;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto published = published_.find(name);
    return published == published_.end() ? nullptr : published->second;
}

std::vector<StreamStatus> StreamDirectory::Status() const {
    std::vector<StreamStatus> all;
    for (const auto& entry : configured_) all.push_back(entry.second->Status());
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : published_) all.push_back(entry.second->Status());
    return all;
}

namespace {

// The value of `key=` in a publish query (OBS's "Stream Key" field gives
// NAME?key=SECRET).
std::string QueryKey(const std::string& query) {
    size_t at = 0;
    while (at <= query.size()) {
        // The last pair has no '&' after it, so npos is brought down to the query's size. For
        // "a=1&key=abc" the second pass starts at 4, ends at 11 and returns the 3 characters from
        // 8.
        const size_t end = std::min(query.find('&', at), query.size());
        if (query.compare(at, 4, "key=") == 0) return query.substr(at + 4, end - at - 4);
        at = end + 1;
    }
    return "";
}

// Keys compared in constant time: how long a wrong one took must not tell
// how much of it was right.
bool SameKey(const std::string& given, const std::string& expected) {
    // The sizes must match first, since CRYPTO_memcmp reads the same number of bytes from both.
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

bool StreamDirectory::PublishAllowed(const std::string& full, const std::string& query,
                                     const asio::ip::address& peer, PublishDecision& decision,
                                     std::string& why, std::chrono::milliseconds& delay) {
    // The stream's own key (--publish-keys), else the server's, else none:
    // then only publishers on loopback.
    const std::shared_ptr<const Secrets> secrets = secrets_.current();
    // `own` and `key` point into the snapshot that `secrets` holds, so replacing the secrets in
    // the store meanwhile cannot free them.
    const auto own = secrets->publishKeys.find(full);
    const std::string* key = own != secrets->publishKeys.end() ? &own->second
                             : !secrets->publishKey.empty()    ? &secrets->publishKey
                                                               : nullptr;
    // Once streams have keys of their own and there is no server-wide key, a name not listed is
    // refused even from loopback.
    if (key == nullptr && !secrets->publishKeys.empty()) {
        decision.code = "NetStream.Publish.Unauthorized";
        decision.description = "no such stream on this server";
        why = "no key for it in --publish-keys";
        return false;
    }
    if (key == nullptr) {
        if (!Unmapped(peer).is_loopback()) {
            decision.code = "NetStream.Publish.Unauthorized";
            decision.description = "publishing needs a stream key on this server";
            why = "not from loopback, and the server has no --publish-key";
            return false;
        }
    } else {
        const std::string address = Unmapped(peer).to_string();
        std::lock_guard<std::mutex> lock(keyFailuresMutex_);
        // The wait is handed back in `delay`, not slept here, so the lock is held just for the
        // comparison and the count.
        if (!SameKey(QueryKey(query), *key)) {
            delay = keyFailures_.Failed(address, KeyFailures::Clock::now());
            decision.code = "NetStream.Publish.Unauthorized";
            decision.description = "wrong or missing stream key";
            why = "wrong or missing stream key";
            return false;
        }
        keyFailures_.Succeeded(address);
    }
    return true;
}

bool StreamDirectory::ClosePublication(const std::string& appName) {
    // The shared_ptr is copied under the lock and used after it, so the stream stays alive and
    // ClosePublisher runs without holding up the table.
    std::shared_ptr<LiveStream> stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = published_.find(appName);
        if (it != published_.end()) stream = it->second;
    }
    return stream != nullptr && stream->ClosePublisher();
}

bool StreamDirectory::CloseViewer(uint64_t id) {
    bool closed = false;
    // The `||` stops calling CloseViewer after the first stream that had the viewer. Retired
    // streams are searched too, as their viewers may still be connected.
    ForEach([&](LiveStream& stream) { closed = closed || stream.CloseViewer(id); });
    return closed;
}

// The name is checked before the key, so a bad name does not count as a key failure. `accepted`
// stays false even when this returns true.
bool StreamDirectory::CheckPublication(const std::string& app, const std::string& name,
                                       const std::string& query, const asio::ip::address& peer,
                                       PublishDecision& decision, std::string& why,
                                       std::chrono::milliseconds& delay) {
    decision.accepted = false;
    delay = std::chrono::milliseconds(0);
    if (!ValidName(app) || !ValidName(name)) {
        decision.code = "NetStream.Publish.BadName";
        decision.description = "APP and NAME are letters, digits, - _ and ., 64 at most each";
        why = "not a stream name";
        return false;
    }
    return PublishAllowed(app + "/" + name, query, peer, decision, why, delay);
}

std::shared_ptr<LiveStream> StreamDirectory::TakePublication(
    const std::string& app, const std::string& name, const std::string& query,
    const asio::ip::address& peer, PublishDecision& decision, std::string& why,
    std::chrono::milliseconds& delay) {
    // Checked again at the claim, against the secrets in force now, which may have changed since
    // an earlier check.
    if (!CheckPublication(app, name, query, peer, decision, why, delay)) return nullptr;
    const std::string full = app + "/" + name;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = published_.find(full);
    if (it != published_.end()) {
        LiveStream& stream = *it->second;
        // A live publisher holds the name only while its idle time is under kTakeover. After that,
        // or once it has gone, the newcomer gets the same LiveStream.
        if (stream.publishLive() && stream.publishIdleMs() < deadlines::kTakeover.count()) {
            decision.code = "NetStream.Publish.BadName";
            decision.description = full + " is published already";
            why = "published already";
            return nullptr;
        }
        return it->second;
    }
    if (closed_) {
        decision.code = "NetStream.Publish.BadName";
        decision.description = "the server is stopping";
        why = "the server is stopping";
        return nullptr;
    }
    // Counts published names alone: with a limit of 2 and two names held, a third is refused, but
    // either of the two can still be taken up again above.
    if (published_.size() >= options_.maxPublished) {
        decision.code = "NetStream.Publish.BadName";
        decision.description = "too many streams published";
        why = "too many streams published";
        return nullptr;
    }
    auto stream = make_(full, "rtmp:" + full + " (published)");
    published_[full] = stream;
    return stream;
}

// API failures have their own table, so wrong stream keys do not make an address wait here, though
// one mutex guards both tables.
std::chrono::milliseconds StreamDirectory::ApiWait(const asio::ip::address& peer) {
    std::lock_guard<std::mutex> lock(keyFailuresMutex_);
    return apiFailures_.Waiting(Unmapped(peer).to_string(), KeyFailures::Clock::now());
}

void StreamDirectory::ApiTokenChecked(const asio::ip::address& peer, bool right) {
    const std::string address = Unmapped(peer).to_string();
    std::lock_guard<std::mutex> lock(keyFailuresMutex_);
    if (right) {
        apiFailures_.Succeeded(address);
    } else {
        // The returned delay is dropped; ApiWait reads it from the table. The first wrong token
        // gives no wait, the second 500 ms.
        apiFailures_.Failed(address, KeyFailures::Clock::now());
    }
}

void StreamDirectory::LogRefusal(const std::string& kind, const std::string& line) {
    // The limiter is on the heap, so its pointer stays good as the map grows, and logging happens
    // outside the map's lock.
    LogLimiter* limiter;
    {
        std::lock_guard<std::mutex> lock(refusalLogMutex_);
        std::unique_ptr<LogLimiter>& slot = refusalLog_[kind];
        if (!slot) slot = std::make_unique<LogLimiter>();
        limiter = slot.get();
    }
    limiter->Log(line);
}

bool StreamDirectory::Sweep() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken before streams are retired below, so the result tells whether streams retired by an
    // earlier sweep have since been freed.
    const size_t before = retired_.size();
    retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                  [](const std::weak_ptr<LiveStream>& s) { return s.expired(); }),
                   retired_.end());
    const bool freed = retired_.size() != before;
    for (auto it = published_.begin(); it != published_.end();) {
        LiveStream& stream = *it->second;
        if (!stream.publishLive() && stream.publishIdleMs() > options_.publishGraceMs) {
            stream.PublishEnd();
            // The weak reference must be made before the erase, which destroys the table's
            // shared_ptr and may free the stream.
            retired_.push_back(it->second);
            it = published_.erase(it);
        } else {
            ++it;
        }
    }
    return freed;
}

// `f` runs with mutex_ held for published and retired streams, so it must not call back into
// methods that lock it, such as Find or Sweep: the mutex is not recursive.
void StreamDirectory::ForEach(const std::function<void(LiveStream&)>& f) {
    for (auto& entry : configured_) f(*entry.second);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : published_) f(*entry.second);
    for (auto& weak : retired_) {
        if (const std::shared_ptr<LiveStream> stream = weak.lock()) f(*stream);
    }
}

}  // namespace flvtool
