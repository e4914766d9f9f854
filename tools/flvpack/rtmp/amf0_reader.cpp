/*
 * Decodes a buffer of AMF0 values into trees of Amf0Value. ReadAmf0Values runs one Reader over the
 * buffer until its cursor reaches the end; Value takes a marker byte, chooses the decoding by it,
 * and is called again for nested values from Properties and the strict array loop. The bytes left
 * are checked before each read, so truncated input gives false.
 */
#include "rtmp/amf0_reader.h"

#include <cstring>

namespace flvtool {
namespace {

// Bounds the recursion on nested input: top values have depth 0, and a value at depth 17 is
// refused.
constexpr int kMaxDepth = 16;

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : d_(data), n_(size) {}
    bool done() const { return at_ == n_; }

    bool Value(Amf0Value& v, int depth) {
        if (depth > kMaxDepth || at_ >= n_) return false;
        const uint8_t marker = d_[at_++];
        switch (marker) {
            case 0x00:  // number: IEEE-754 double, big-endian
                v.type = Amf0Value::Type::Number;
                return Double(v.number);
            case 0x01:  // boolean
                v.type = Amf0Value::Type::Boolean;
                if (at_ >= n_) return false;
                v.boolean = d_[at_++] != 0;
                return true;
            case 0x02:  // string: UI16 length
                v.type = Amf0Value::Type::String;
                return String(v.string, 2);
            case 0x0C:  // long string: UI32 length
                v.type = Amf0Value::Type::String;
                return String(v.string, 4);
            case 0x03:  // object: properties up to 00 00 09
                v.type = Amf0Value::Type::Object;
                return Properties(v, depth);
            case 0x08:  // ECMA array: UI32 count (a hint), then as an object
                v.type = Amf0Value::Type::Object;
                if (!Skip(4)) return false;
                return Properties(v, depth);
            case 0x0A: {  // strict array: UI32 count, values
                v.type = Amf0Value::Type::Array;
                uint32_t count = 0;
                if (!U32(count)) return false;
                // The count comes from the peer, so nothing is reserved for it. Each element takes
                // at least its marker byte, so a count too large fails once the bytes run out.
                for (uint32_t i = 0; i < count; ++i) {
                    Amf0Value e;
                    if (!Value(e, depth + 1)) return false;
                    v.properties.emplace_back(std::string(), std::move(e));
                }
                return true;
            }
            case 0x05:  // null
                v.type = Amf0Value::Type::Null;
                return true;
            case 0x06:  // undefined
                v.type = Amf0Value::Type::Undefined;
                return true;
            case 0x0B:  // date: double, then SI16 time zone
                v.type = Amf0Value::Type::Other;
                return Skip(10);
            default:  // references, AMF3 switches...: not from a publish peer
                return false;
        }
    }

private:
    bool Skip(size_t k) {
        // at_ never passes n_, so the subtraction can't wrap, whereas at_ + k could overflow for a
        // large k.
        if (n_ - at_ < k) return false;
        at_ += k;
        return true;
    }
    bool U32(uint32_t& v) {
        if (n_ - at_ < 4) return false;
        v = (uint32_t{d_[at_]} << 24) | (uint32_t{d_[at_ + 1]} << 16) |
            (uint32_t{d_[at_ + 2]} << 8) | d_[at_ + 3];
        at_ += 4;
        return true;
    }
    bool Double(double& v) {
        if (n_ - at_ < 8) return false;
        uint64_t bits = 0;
        // Shifting builds the same bits on a host of either byte order: 3F F0 and six zero bytes
        // give 1.0.
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | d_[at_ + static_cast<size_t>(i)];
        std::memcpy(&v, &bits, sizeof v);
        at_ += 8;
        return true;
    }
    bool String(std::string& s, int lengthBytes) {
        size_t length = 0;
        if (lengthBytes == 2) {
            if (n_ - at_ < 2) return false;
            length = (size_t{d_[at_]} << 8) | d_[at_ + 1];
            at_ += 2;
        } else {
            uint32_t l = 0;
            if (!U32(l)) return false;
            length = l;
        }
        if (n_ - at_ < length) return false;
        s.assign(reinterpret_cast<const char*>(d_ + at_), length);
        at_ += length;
        return true;
    }
    bool Properties(Amf0Value& v, int depth) {
        for (;;) {
            std::string name;
            if (!String(name, 2)) return false;
            // The end mark 00 00 09 reads as a name of length 0 and then 09. An empty name before
            // another marker is an ordinary property and is kept.
            if (name.empty() && at_ < n_ && d_[at_] == 0x09) {  // object end
                ++at_;
                return true;
            }
            Amf0Value value;
            if (!Value(value, depth + 1)) return false;
            v.properties.emplace_back(std::move(name), std::move(value));
        }
    }

    const uint8_t* d_;
    size_t n_;
    size_t at_ = 0;
};

}  // namespace

std::string Amf0Value::Text(const std::string& name) const {
    // The first string property of that name wins; one of the same name but another type is passed
    // over.
    for (const auto& p : properties) {
        if (p.first == name && p.second.type == Type::String) return p.second.string;
    }
    return std::string();
}

// Values are appended to out, and those read before a failure stay in it. An empty buffer succeeds
// and adds nothing.
bool ReadAmf0Values(const uint8_t* data, size_t size, std::vector<Amf0Value>& out) {
    Reader reader(data, size);
    while (!reader.done()) {
        Amf0Value v;
        if (!reader.Value(v, 0)) return false;
        out.push_back(std::move(v));
    }
    return true;
}

}  // namespace flvtool
