#include "serve/hls/fmp4_writer.h"

#include "serve/hls/box_writer.h"

namespace flvtool {
namespace {

using box::Close;
using box::Open;
using box::OpenFull;
using box::Zeros;

// The unity transform of mvhd and tkhd (16.16 and 2.30 fixed point).
void Matrix(uint8_t*& p) {
    const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) box::U32(p, v);
}

// MPEG-4 descriptor lengths in the four-byte form FFmpeg writes: any
// parser takes it, and the sizes need no second pass.
void Descriptor(uint8_t*& p, uint8_t tag, uint32_t length) {
    box::U8(p, tag);
    box::U8(p, static_cast<uint8_t>(0x80 | ((length >> 21) & 0x7F)));
    box::U8(p, static_cast<uint8_t>(0x80 | ((length >> 14) & 0x7F)));
    box::U8(p, static_cast<uint8_t>(0x80 | ((length >> 7) & 0x7F)));
    box::U8(p, static_cast<uint8_t>(length & 0x7F));
}

void Esds(uint8_t*& p, const std::vector<uint8_t>& config) {
    uint8_t* esds = OpenFull(p, "esds", 0, 0);
    const uint32_t specific = static_cast<uint32_t>(config.size());
    const uint32_t decoder = 13 + 5 + specific;
    const uint32_t sl = 1;
    Descriptor(p, 0x03, 3 + 5 + decoder + 5 + sl);  // ES_Descriptor
    box::U16(p, 0);                                 // ES_ID
    box::U8(p, 0);                                  // no dependence, URL or OCR stream
    Descriptor(p, 0x04, decoder);                   // DecoderConfigDescriptor
    box::U8(p, 0x40);                               // objectTypeIndication: MPEG-4 audio
    box::U8(p, 0x15);                               // streamType audio (5) << 2, reserved 1
    box::U24(p, 0);                                 // bufferSizeDB
    box::U32(p, 0);                                 // maxBitrate
    box::U32(p, 0);                                 // avgBitrate
    Descriptor(p, 0x05, specific);                  // DecoderSpecificInfo
    box::Bytes(p, config.data(), config.size());
    Descriptor(p, 0x06, sl);  // SLConfigDescriptor
    box::U8(p, 0x02);         // predefined: MP4
    Close(esds, p);
}

// Empty sample tables: the samples are in the fragments.
void EmptyTables(uint8_t*& p) {
    uint8_t* stts = OpenFull(p, "stts", 0, 0);
    box::U32(p, 0);
    Close(stts, p);
    uint8_t* stsc = OpenFull(p, "stsc", 0, 0);
    box::U32(p, 0);
    Close(stsc, p);
    uint8_t* stsz = OpenFull(p, "stsz", 0, 0);
    box::U32(p, 0);  // sample_size
    box::U32(p, 0);  // sample_count
    Close(stsz, p);
    uint8_t* stco = OpenFull(p, "stco", 0, 0);
    box::U32(p, 0);
    Close(stco, p);
}

// The configuration box of each video sample entry.
const char* ConfigBox(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::Hevc:
            return "hvcC";
        case VideoCodec::Av1:
            return "av1C";
        case VideoCodec::Vp9:
            return "vpcC";
        case VideoCodec::H264:
            break;
    }
    return "avcC";
}

void VideoEntry(uint8_t*& p, const Fmp4Video& v) {
    uint8_t* entry = Open(p, FourCc(v.codec));
    Zeros(p, 6);     // reserved
    box::U16(p, 1);  // data_reference_index
    Zeros(p, 16);    // pre_defined, reserved, pre_defined[3]
    box::U16(p, static_cast<uint16_t>(v.width));
    box::U16(p, static_cast<uint16_t>(v.height));
    box::U32(p, 0x00480000);  // 72 dpi
    box::U32(p, 0x00480000);
    box::U32(p, 0);       // reserved
    box::U16(p, 1);       // frame_count
    Zeros(p, 32);         // compressorname
    box::U16(p, 0x0018);  // depth
    box::U16(p, 0xFFFF);  // pre_defined -1
    uint8_t* config = Open(p, ConfigBox(v.codec));
    box::Bytes(p, v.config.data(), v.config.size());
    Close(config, p);
    Close(entry, p);
}

// The OpusSpecificBox (Opus in ISO BMFF, 4.3.2): the OpusHead's fields,
// big-endian, without its magic.
void Dops(uint8_t*& p, const std::vector<uint8_t>& head) {
    OpusConfig opus;
    ReadOpusHead(head.data(), head.size(), opus);
    uint8_t* dops = Open(p, "dOps");
    box::U8(p, 0);  // Version
    box::U8(p, opus.channels);
    box::U16(p, opus.preSkip);
    box::U32(p, opus.inputRate);
    box::U16(p, static_cast<uint16_t>(opus.gain));
    box::U8(p, opus.mappingFamily);
    box::Bytes(p, opus.mapping.data(), opus.mapping.size());  // stream counts, mapping
    Close(dops, p);
}

void AudioEntry(uint8_t*& p, const Fmp4Audio& a) {
    const bool opus = a.codec == AudioFormat::Opus;
    uint8_t* entry = Open(p, opus ? "Opus" : "mp4a");
    Zeros(p, 6);     // reserved
    box::U16(p, 1);  // data_reference_index
    Zeros(p, 8);     // reserved
    box::U16(p, a.channels);
    box::U16(p, 16);                                               // samplesize
    box::U16(p, 0);                                                // pre_defined
    box::U16(p, 0);                                                // reserved
    box::U32(p, a.sampleRate <= 0xFFFF ? a.sampleRate << 16 : 0);  // 16.16
    if (opus) {
        Dops(p, a.config);
    } else {
        Esds(p, a.config);
    }
    Close(entry, p);
}

void Track(uint8_t*& p, uint32_t id, const Fmp4Video* video, const Fmp4Audio* audio) {
    uint8_t* trak = Open(p, "trak");
    uint8_t* tkhd = OpenFull(p, "tkhd", 0, 3);  // enabled, in the movie
    box::U32(p, 0);                             // creation_time
    box::U32(p, 0);                             // modification_time
    box::U32(p, id);
    box::U32(p, 0);  // reserved
    box::U32(p, 0);  // duration: unknown, live
    Zeros(p, 8);
    box::U16(p, 0);                              // layer
    box::U16(p, 0);                              // alternate_group
    box::U16(p, audio != nullptr ? 0x0100 : 0);  // volume
    box::U16(p, 0);                              // reserved
    Matrix(p);
    box::U32(p, video != nullptr ? video->width << 16 : 0);
    box::U32(p, video != nullptr ? video->height << 16 : 0);
    Close(tkhd, p);

    uint8_t* mdia = Open(p, "mdia");
    uint8_t* mdhd = OpenFull(p, "mdhd", 0, 0);
    box::U32(p, 0);
    box::U32(p, 0);
    box::U32(p, video != nullptr ? kFmp4VideoTimescale : audio->sampleRate);
    box::U32(p, 0);       // duration
    box::U16(p, 0x55C4);  // language "und", packed
    box::U16(p, 0);
    Close(mdhd, p);
    uint8_t* hdlr = OpenFull(p, "hdlr", 0, 0);
    box::U32(p, 0);  // pre_defined
    box::Bytes(p, video != nullptr ? "vide" : "soun", 4);
    Zeros(p, 12);
    const char* name = video != nullptr ? "VideoHandler" : "SoundHandler";
    box::Bytes(p, name, 13);  // with its NUL
    Close(hdlr, p);

    uint8_t* minf = Open(p, "minf");
    if (video != nullptr) {
        uint8_t* vmhd = OpenFull(p, "vmhd", 0, 1);
        Zeros(p, 8);  // graphicsmode, opcolor
        Close(vmhd, p);
    } else {
        uint8_t* smhd = OpenFull(p, "smhd", 0, 0);
        Zeros(p, 4);  // balance, reserved
        Close(smhd, p);
    }
    uint8_t* dinf = Open(p, "dinf");
    uint8_t* dref = OpenFull(p, "dref", 0, 0);
    box::U32(p, 1);
    uint8_t* url = OpenFull(p, "url ", 0, 1);  // the data is in this file
    Close(url, p);
    Close(dref, p);
    Close(dinf, p);
    uint8_t* stbl = Open(p, "stbl");
    uint8_t* stsd = OpenFull(p, "stsd", 0, 0);
    box::U32(p, 1);
    if (video != nullptr) {
        VideoEntry(p, *video);
    } else {
        AudioEntry(p, *audio);
    }
    Close(stsd, p);
    EmptyTables(p);
    Close(stbl, p);
    Close(minf, p);
    Close(mdia, p);
    Close(trak, p);
}

void Trex(uint8_t*& p, uint32_t id) {
    uint8_t* trex = OpenFull(p, "trex", 0, 0);
    box::U32(p, id);
    box::U32(p, 1);  // default_sample_description_index
    box::U32(p, 0);  // default_sample_duration
    box::U32(p, 0);  // default_sample_size
    box::U32(p, 0);  // default_sample_flags
    Close(trex, p);
}

// Sample flags: depends on no other sample; or depends on others and is
// no sync sample.
constexpr uint32_t kSyncSample = 0x02000000;
constexpr uint32_t kOtherSample = 0x01010000;

constexpr size_t kMfhdSize = 16;
constexpr size_t kTfhdSize = 16;
constexpr size_t kTfdtSize = 20;  // version 1: a 64-bit time
constexpr size_t kTrunHeadSize = 20;
constexpr size_t kTrunSampleSize = 16;
constexpr size_t kBoxHeader = 8;

}  // namespace

std::vector<uint8_t> WriteInitSection(const Fmp4Video* video, const Fmp4Audio* audio) {
    // Everything but the two configurations is of a fixed size well under
    // this.
    std::vector<uint8_t> out(2048 + (video != nullptr ? video->config.size() : 0) +
                             (audio != nullptr ? audio->config.size() : 0));
    uint8_t* p = out.data();
    uint8_t* ftyp = Open(p, "ftyp");
    box::Bytes(p, "iso5", 4);  // major brand
    box::U32(p, 512);          // minor version
    box::Bytes(p, "iso5", 4);
    box::Bytes(p, "iso6", 4);
    box::Bytes(p, "mp41", 4);
    box::Bytes(p, "cmfc", 4);
    Close(ftyp, p);

    uint8_t* moov = Open(p, "moov");
    uint8_t* mvhd = OpenFull(p, "mvhd", 0, 0);
    box::U32(p, 0);           // creation_time
    box::U32(p, 0);           // modification_time
    box::U32(p, 1000);        // timescale
    box::U32(p, 0);           // duration
    box::U32(p, 0x00010000);  // rate 1.0
    box::U16(p, 0x0100);      // volume 1.0
    Zeros(p, 10);             // reserved
    Matrix(p);
    Zeros(p, 24);                      // pre_defined
    box::U32(p, kFmp4AudioTrack + 1);  // next_track_ID
    Close(mvhd, p);
    if (video != nullptr) Track(p, kFmp4VideoTrack, video, nullptr);
    if (audio != nullptr) Track(p, kFmp4AudioTrack, nullptr, audio);
    uint8_t* mvex = Open(p, "mvex");
    if (video != nullptr) Trex(p, kFmp4VideoTrack);
    if (audio != nullptr) Trex(p, kFmp4AudioTrack);
    Close(mvex, p);
    Close(moov, p);
    out.resize(static_cast<size_t>(p - out.data()));
    return out;
}

std::vector<uint8_t> WriteFragment(uint32_t sequence, const Fmp4Run* runs, size_t count) {
    size_t moofSize = kBoxHeader + kMfhdSize;
    size_t mdatSize = kBoxHeader;
    for (size_t r = 0; r < count; ++r) {
        if (runs[r].count == 0) continue;
        moofSize +=
            kBoxHeader + kTfhdSize + kTfdtSize + kTrunHeadSize + kTrunSampleSize * runs[r].count;
        for (size_t i = 0; i < runs[r].count; ++i) mdatSize += runs[r].samples[i].size;
    }
    std::vector<uint8_t> out(moofSize + mdatSize);
    uint8_t* p = out.data();
    uint8_t* moof = Open(p, "moof");
    uint8_t* mfhd = OpenFull(p, "mfhd", 0, 0);
    box::U32(p, sequence);
    Close(mfhd, p);
    // Each run's data offset counts from the moof's first byte
    // (default-base-is-moof): past the moof and the mdat's header, then
    // past the runs before it.
    uint32_t dataOffset = static_cast<uint32_t>(moofSize + kBoxHeader);
    for (size_t r = 0; r < count; ++r) {
        const Fmp4Run& run = runs[r];
        if (run.count == 0) continue;
        uint8_t* traf = Open(p, "traf");
        uint8_t* tfhd = OpenFull(p, "tfhd", 0, 0x020000);  // default-base-is-moof
        box::U32(p, run.track);
        Close(tfhd, p);
        uint8_t* tfdt = OpenFull(p, "tfdt", 1, 0);
        box::U64(p, run.decodeTime);
        Close(tfdt, p);
        // Version 1: signed composition offsets. Flags: data offset, and
        // each sample's duration, size, flags and composition offset.
        uint8_t* trun = OpenFull(p, "trun", 1, 0x000F01);
        box::U32(p, static_cast<uint32_t>(run.count));
        box::U32(p, dataOffset);
        for (size_t i = 0; i < run.count; ++i) {
            const Fmp4Sample& s = run.samples[i];
            box::U32(p, s.duration);
            box::U32(p, s.size);
            box::U32(p, s.sync ? kSyncSample : kOtherSample);
            box::U32(p, static_cast<uint32_t>(s.composition));
            dataOffset += s.size;
        }
        Close(trun, p);
        Close(traf, p);
    }
    Close(moof, p);
    uint8_t* mdat = Open(p, "mdat");
    for (size_t r = 0; r < count; ++r) {
        for (size_t i = 0; i < runs[r].count; ++i) {
            box::Bytes(p, runs[r].samples[i].data, runs[r].samples[i].size);
        }
    }
    Close(mdat, p);
    return out;
}

}  // namespace flvtool
