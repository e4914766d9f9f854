#include "rtmp/rtmp_server_session.h"

#include <algorithm>

#include "amf/amf_message.h"
#include "rtmp/amf0_commands.h"
#include "rtmp/rtmp_handshake.h"

namespace flvtool {
namespace {

// Chunk streams of what the server sends: protocol control, commands.
constexpr uint8_t kCsidControl = 2;
constexpr uint8_t kCsidCommand = 3;
constexpr uint8_t kCsidStatus = 5;
constexpr uint32_t kStreamId = 1;  // the one message stream createStream gives
// What the server announces: the client acknowledges every 2.5 MB, may
// send as fast as it likes (dynamic limit), and gets chunks of 4096 bytes.
constexpr uint32_t kServerWindow = 2500000;
constexpr uint32_t kOutChunkSize = 4096;
// Message types a publisher sends besides those in rtmp_chunk.h: AMF3
// forms of data and commands (a 0 byte, then AMF0), and aggregates.
constexpr uint8_t kRtmpDataAmf3 = 15;
constexpr uint8_t kRtmpCommandAmf3 = 17;
constexpr uint8_t kRtmpAggregate = 22;
// User Control events.
constexpr uint16_t kStreamBegin = 0;
constexpr uint16_t kPingRequest = 6;
constexpr uint16_t kPingResponse = 7;

void Be16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

void Be32(std::vector<uint8_t>& v, uint32_t x) {
    Be16(v, static_cast<uint16_t>(x >> 16));
    Be16(v, static_cast<uint16_t>(x));
}

uint32_t ReadBe24(const uint8_t* p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

uint32_t ReadBe32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | ReadBe24(p + 1); }

// _result TRANSACTION null VALUES (undefined when there are none).
std::vector<uint8_t> Result(double transaction, std::vector<flvpack::AmfValue> values) {
    if (values.empty()) values.emplace_back("", flvpack::AmfUndefined);
    return Command("_result", transaction, values);
}

const Amf0Value* Arg(const std::vector<Amf0Value>& v, size_t i) {
    return i < v.size() ? &v[i] : nullptr;
}

std::string StringArg(const std::vector<Amf0Value>& v, size_t i) {
    const Amf0Value* a = Arg(v, i);
    return a != nullptr && a->type == Amf0Value::Type::String ? a->string : std::string();
}

// publish and play's NAME?QUERY (OBS's "Stream Key" gives NAME?key=SECRET;
// a signed play, NAME?expires=...&token=...).
void SplitNameQuery(const std::string& arg, std::string& name, std::string& query) {
    const size_t mark = arg.find('?');
    name = arg.substr(0, mark);
    query = mark == std::string::npos ? std::string() : arg.substr(mark + 1);
}

}  // namespace

RtmpServerSession::RtmpServerSession(RtmpPublishHandler& handler) : handler_(handler) {}

bool RtmpServerSession::Feed(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                             std::string& why) {
    received_ += size;
    // The handshake: C0 C1 (1 + 1536 bytes), answered; then C2, dropped.
    while (state_ != State::Messages && size > 0) {
        const size_t need = state_ == State::C0C1 ? 1 + kRtmpHandshakeSize : kRtmpHandshakeSize;
        const size_t n = std::min(size, need - handshake_.size());
        handshake_.insert(handshake_.end(), data, data + n);
        data += n;
        size -= n;
        if (handshake_.size() < need) return true;
        if (state_ == State::C0C1) {
            RtmpHandshakeReply reply;
            if (!AnswerRtmpHandshake(handshake_.data(), reply)) {
                why = "not RTMP (handshake version " + std::to_string(handshake_[0]) + ")";
                return false;
            }
            out.insert(out.end(), reply.bytes.begin(), reply.bytes.end());
            state_ = State::C2;
        } else {
            state_ = State::Messages;
        }
        handshake_.clear();
    }
    if (size == 0) return true;
    // Each message is handled before the next is read: a publish taken
    // raises the length limit for what follows it, and a chunk the reader
    // refuses ends the session after what came before it, wherever TCP cut
    // the bytes.
    reader_.Append(data, size);
    if (!Drain(out, why)) return false;
    // Acknowledge each window's worth of bytes, as the client asked.
    if (clientWindow_ != 0 && received_ - acknowledged_ >= clientWindow_) {
        acknowledged_ = received_;
        std::vector<uint8_t> seq;
        Be32(seq, static_cast<uint32_t>(received_));
        Send(kCsidControl, kRtmpAcknowledgement, 0, seq, out);
    }
    return true;
}

void RtmpServerSession::Send(uint8_t csid, uint8_t type, uint32_t streamId,
                             const std::vector<uint8_t>& payload, std::vector<uint8_t>& out) {
    writer_.Write(csid, type, 0, streamId, payload.data(), payload.size(), out);
}

void RtmpServerSession::Status(const std::string& level, const std::string& code,
                               const std::string& description, std::vector<uint8_t>& out) {
    flvpack::AmfMessage m;
    m.SetName("onStatus");
    m.SetNumber(0);
    m.AddSecondProperty("level", AmfText(level));
    m.AddSecondProperty("code", AmfText(code));
    m.AddSecondProperty("description", AmfText(description));
    Send(kCsidStatus, kRtmpCommand, kStreamId, Encode(m), out);
}

void RtmpServerSession::PublishFailed(const std::string& description, std::vector<uint8_t>& out) {
    Status("error", "NetStream.Publish.Rejected", description, out);
}

bool RtmpServerSession::Handle(RtmpMessage& m, std::vector<uint8_t>& out, std::string& why) {
    const std::vector<uint8_t>& p = m.payload;
    switch (m.type) {
        case kRtmpWindowAckSize:
            if (p.size() >= 4) clientWindow_ = ReadBe32(p.data());
            return true;
        case kRtmpAudio:
        case kRtmpVideo:
            if (publishing_ && !p.empty()) handler_.OnMedia(m.type, m.timestamp, m.payload);
            return true;
        case kRtmpAggregate:
            if (publishing_) Aggregate(m);
            return true;
        case kRtmpData:
        case kRtmpDataAmf3: {
            const size_t skip = m.type == kRtmpDataAmf3 && !p.empty() ? 1 : 0;
            std::vector<Amf0Value> v;
            if (!publishing_ || !ReadAmf0Values(p.data() + skip, p.size() - skip, v)) return true;
            // @setDataFrame onMetaData VALUES, or onMetaData VALUES.
            const size_t first = StringArg(v, 0) == "@setDataFrame" ? 1 : 0;
            if (StringArg(v, first) != "onMetaData") return true;
            v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(first + 1));
            handler_.OnMetadata(v);
            return true;
        }
        case kRtmpCommand:
        case kRtmpCommandAmf3: {
            const size_t skip = m.type == kRtmpCommandAmf3 && !p.empty() ? 1 : 0;
            std::vector<Amf0Value> v;
            if (!ReadAmf0Values(p.data() + skip, p.size() - skip, v)) {
                why = "a command that is not AMF0";
                return false;
            }
            return Command(v, out, why);
        }
        case kRtmpUserControl:
            // A ping (FFmpeg and edges send them to a server that plays to
            // them): answered with its timestamp.
            if (p.size() >= 6 && p[0] == 0 && p[1] == kPingRequest) {
                std::vector<uint8_t> pong;
                Be16(pong, kPingResponse);
                pong.insert(pong.end(), p.begin() + 2, p.begin() + 6);
                Send(kCsidControl, kRtmpUserControl, 0, pong, out);
            }
            return true;
        default:
            return true;  // Acknowledgement, Abort...: nothing to do
    }
}

// connect: the window, the peer's bandwidth and our chunk size, then its
// _result; or, when the handler refuses it, _error Connect.Rejected.
bool RtmpServerSession::Connect(const std::vector<Amf0Value>& v, double transaction,
                                std::vector<uint8_t>& out, std::string& why) {
    const Amf0Value* object = Arg(v, 2);
    app_ = object != nullptr ? object->Text("app") : "";
    while (!app_.empty() && app_.back() == '/') app_.pop_back();
    std::string refusal;
    if (!handler_.OnConnect(refusal)) {
        flvpack::AmfMessage error;
        error.SetName("_error");
        error.SetNumber(transaction);
        error.AddSecondProperty("level", AmfText("error"));
        error.AddSecondProperty("code", AmfText("NetConnection.Connect.Rejected"));
        error.AddSecondProperty("description", AmfText(refusal));
        Send(kCsidCommand, kRtmpCommand, 0, Encode(error), out);
        why = "connect refused: " + refusal;
        return false;
    }
    std::vector<uint8_t> control;
    Be32(control, kServerWindow);
    Send(kCsidControl, kRtmpWindowAckSize, 0, control, out);
    control.push_back(2);  // Set Peer Bandwidth: the window, limit type dynamic
    Send(kCsidControl, kRtmpSetPeerBandwidth, 0, control, out);
    control.clear();
    Be32(control, kOutChunkSize);
    Send(kCsidControl, kRtmpSetChunkSize, 0, control, out);
    writer_.SetChunkSize(kOutChunkSize);
    flvpack::AmfMessage result;
    result.SetName("_result");
    result.SetNumber(transaction);
    result.AddProperty("fmsVer", AmfText("FMS/3,0,1,123"));
    result.AddProperty("capabilities", AmfNumber(31));
    result.AddSecondProperty("level", AmfText("status"));
    result.AddSecondProperty("code", AmfText("NetConnection.Connect.Success"));
    result.AddSecondProperty("description", AmfText("Connection succeeded."));
    result.AddSecondProperty("objectEncoding", AmfNumber(0));
    std::vector<uint8_t> answer = Encode(result);
    if (object != nullptr) AnswerFourCcList(*object, answer);
    Send(kCsidCommand, kRtmpCommand, 0, answer, out);
    return true;
}

// Enhanced RTMP: a client that lists the FourCCs it has in connect's
// command object (fourCcList, a strict array of strings; "*" for any) is
// answered with those of them the server carries, in the _result's
// properties object, so that an encoder that waits for it sends HEVC, AV1,
// VP9 or Opus. The properties object is the first object of the encoded
// answer, ending in 00 00 09: the list goes in before its end.
void RtmpServerSession::AnswerFourCcList(const Amf0Value& object, std::vector<uint8_t>& answer) {
    static const char* const kCarried[] = {"avc1", "hvc1", "av01", "vp09", "mp4a", ".mp3", "Opus"};
    const Amf0Value* list = nullptr;
    for (const auto& [name, value] : object.properties) {
        if (name == "fourCcList" && value.type == Amf0Value::Type::Array) list = &value;
    }
    if (list == nullptr) return;
    std::vector<std::string> both;
    for (const char* ours : kCarried) {
        for (const auto& element : list->properties) {
            const std::string& theirs = element.second.string;
            if (element.second.type == Amf0Value::Type::String &&
                (theirs == ours || theirs == "*")) {
                both.emplace_back(ours);
                break;
            }
        }
    }
    // 02 "_result" (UI16 length 7), 00 and the 8-byte transaction: then the
    // object, 03 and its properties.
    constexpr size_t kObject = 1 + 2 + 7 + 1 + 8;
    static const uint8_t kEnd[] = {0x00, 0x00, 0x09};
    if (answer.size() <= kObject) return;
    const auto end =
        std::search(answer.begin() + kObject, answer.end(), std::begin(kEnd), std::end(kEnd));
    if (end == answer.end()) return;
    std::vector<uint8_t> property;
    const std::string name = "fourCcList";
    Be16(property, static_cast<uint16_t>(name.size()));
    property.insert(property.end(), name.begin(), name.end());
    property.push_back(0x0A);  // strict array
    Be32(property, static_cast<uint32_t>(both.size()));
    for (const std::string& fourCc : both) {
        property.push_back(0x02);  // string
        Be16(property, static_cast<uint16_t>(fourCc.size()));
        property.insert(property.end(), fourCc.begin(), fourCc.end());
    }
    answer.insert(end, property.begin(), property.end());
}

bool RtmpServerSession::Drain(std::vector<uint8_t>& out, std::string& why) {
    while (deciding_ == Deciding::None) {
        const ChunkReader::Step step = reader_.Next(message_, why);
        if (step == ChunkReader::Step::Failed) return false;
        if (step == ChunkReader::Step::NeedMore) break;
        if (!Handle(message_, out, why)) return false;
    }
    return true;
}

bool RtmpServerSession::Decided(const PublishDecision& decision, std::vector<uint8_t>& out,
                                std::string& why) {
    if (deciding_ != Deciding::Publish) return true;
    deciding_ = Deciding::None;
    if (!AnswerPublish(decision, decidingStream_, out, why)) return false;
    return Drain(out, why);
}

bool RtmpServerSession::Decided(const PlayDecision& decision, std::vector<uint8_t>& out,
                                std::string& why) {
    if (deciding_ != Deciding::Play) return true;
    deciding_ = Deciding::None;
    if (!AnswerPlay(decision, decidingStream_, out, why)) return false;
    return Drain(out, why);
}

// publish NAME?QUERY, once per connection: the handler decides; Stream
// Begin and Publish.Start when it takes it, the refusal's status if not.
bool RtmpServerSession::Publish(const std::vector<Amf0Value>& v, std::vector<uint8_t>& out,
                                std::string& why) {
    if (publishing_) return true;  // once per connection
    std::string stream, query;
    SplitNameQuery(StringArg(v, 3), stream, query);
    const PublishDecision decision = handler_.OnPublish(app_, stream, query);
    if (decision.pending) {
        deciding_ = Deciding::Publish;
        decidingStream_ = stream;
        return true;
    }
    return AnswerPublish(decision, stream, out, why);
}

bool RtmpServerSession::AnswerPublish(const PublishDecision& decision, const std::string& stream,
                                      std::vector<uint8_t>& out, std::string& why) {
    if (!decision.accepted) {
        Status("error", decision.code, decision.description, out);
        why = "publish refused: " + decision.code;
        return false;
    }
    std::vector<uint8_t> begin;
    Be16(begin, kStreamBegin);
    Be32(begin, kStreamId);
    Send(kCsidControl, kRtmpUserControl, 0, begin, out);
    Status("status", "NetStream.Publish.Start", stream + " is now published.", out);
    publishing_ = true;
    reader_.SetMaxMessage(kMaxMessage);
    return true;
}

bool RtmpServerSession::Command(const std::vector<Amf0Value>& v, std::vector<uint8_t>& out,
                                std::string& why) {
    const std::string name = StringArg(v, 0);
    const Amf0Value* txnArg = Arg(v, 1);
    const double transaction =
        txnArg != nullptr && txnArg->type == Amf0Value::Type::Number ? txnArg->number : 0;
    if (name == "connect") return Connect(v, transaction, out, why);
    if (name == "releaseStream" || name == "FCPublish" || name == "FCUnpublish") {
        if (name == "FCUnpublish" && publishing_) {
            publishing_ = false;
            handler_.OnUnpublish();
        }
        if (transaction != 0) Send(kCsidCommand, kRtmpCommand, 0, Result(transaction, {}), out);
        return true;
    }
    if (name == "createStream") {
        Send(kCsidCommand, kRtmpCommand, 0, Result(transaction, {AmfNumber(kStreamId)}), out);
        return true;
    }
    if (name == "publish") return Publish(v, out, why);
    if (name == "play") return Play(v, out, why);
    if (name == "getStreamLength") {
        // A live stream has no length (FFmpeg asks before it plays).
        if (transaction != 0) {
            Send(kCsidCommand, kRtmpCommand, 0, Result(transaction, {AmfNumber(0)}), out);
        }
        return true;
    }
    if (name == "deleteStream" || name == "closeStream") {
        if (publishing_) {
            publishing_ = false;
            handler_.OnUnpublish();
        }
        if (playing_) {
            playing_ = false;
            handler_.OnStopPlay();
        }
        return true;
    }
    return true;  // _checkbw, receiveAudio...: nothing to answer
}

void RtmpServerSession::PlayEnded(std::vector<uint8_t>& out) {
    Status("status", "NetStream.Play.UnpublishNotify", "The stream is unpublished.", out);
    Status("status", "NetStream.Play.Stop", "Stopped playing.", out);
}

// play NAME[?QUERY] [START [DURATION [RESET]]], once per connection. START
// -2 (live or recorded), -1 (live only) and 0 (from the start) all play
// the live stream from its join point. Taken: Stream Begin, Play.Reset,
// Play.Start and |RtmpSampleAccess, what players and edges wait for before
// media, after a larger chunk size. Refused: the decision's status, and the
// connection closes.
bool RtmpServerSession::Play(const std::vector<Amf0Value>& v, std::vector<uint8_t>& out,
                             std::string& why) {
    if (playing_ || publishing_) return true;
    std::string stream, query;
    SplitNameQuery(StringArg(v, 3), stream, query);
    const PlayDecision decision = handler_.OnPlay(app_, stream, query);
    if (decision.pending) {
        deciding_ = Deciding::Play;
        decidingStream_ = stream;
        return true;
    }
    return AnswerPlay(decision, stream, out, why);
}

bool RtmpServerSession::AnswerPlay(const PlayDecision& decision, const std::string& stream,
                                   std::vector<uint8_t>& out, std::string& why) {
    if (!decision.accepted) {
        Status("error", decision.code, decision.description, out);
        why = "play refused: " + decision.code;
        return false;
    }
    std::vector<uint8_t> control;
    Be32(control, kPlayChunkSize);
    Send(kCsidControl, kRtmpSetChunkSize, 0, control, out);
    writer_.SetChunkSize(kPlayChunkSize);
    control.clear();
    Be16(control, kStreamBegin);
    Be32(control, kStreamId);
    Send(kCsidControl, kRtmpUserControl, 0, control, out);
    Status("status", "NetStream.Play.Reset", "Playing and resetting " + stream + ".", out);
    Status("status", "NetStream.Play.Start", "Started playing " + stream + ".", out);
    // |RtmpSampleAccess true true: AMF0 string (marker 2, 16-bit length),
    // then two booleans (marker 1, value 1).
    static const std::string kAccess = "|RtmpSampleAccess";
    std::vector<uint8_t> data;
    data.push_back(2);
    Be16(data, static_cast<uint16_t>(kAccess.size()));
    data.insert(data.end(), kAccess.begin(), kAccess.end());
    data.insert(data.end(), {1, 1, 1, 1});
    Send(kCsidStatus, kRtmpData, kStreamId, data, out);
    playing_ = true;
    return true;
}

// An aggregate message holds sub-messages laid out as FLV tags (type,
// size, time, stream id, body, back pointer); their times count from the
// aggregate's own: the first sub-message's time is the aggregate's.
void RtmpServerSession::Aggregate(const RtmpMessage& m) {
    const std::vector<uint8_t>& p = m.payload;
    bool first = true;
    uint32_t base = 0;
    for (size_t at = 0; p.size() - at >= 11;) {
        const uint8_t type = p[at];
        const uint32_t size = ReadBe24(&p[at + 1]);
        const uint32_t time = ReadBe24(&p[at + 4]) | uint32_t{p[at + 7]} << 24;
        if (p.size() - at - 11 < size) return;
        if (first) {
            base = time;
            first = false;
        }
        if ((type == kRtmpAudio || type == kRtmpVideo) && size > 0) {
            std::vector<uint8_t> body(p.begin() + static_cast<std::ptrdiff_t>(at + 11),
                                      p.begin() + static_cast<std::ptrdiff_t>(at + 11 + size));
            handler_.OnMedia(type, m.timestamp + (time - base), body);
        }
        at += 11 + size + 4;  // and the back pointer
        if (at > p.size()) return;
    }
}

}  // namespace flvtool
