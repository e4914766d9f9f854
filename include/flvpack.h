/*
 * flvpack: packages H.264 video and optional audio into FLV, in memory.
 *
 * One packet manager per stream:
 *
 *   IFlvPacketManager* m = CreateFlvPacketManager();
 *   m->BuildHeader(&info, &header, &headerLength);   // FLV header, onMetaData,
 *                                                    // sequence headers
 *   m->PackFrame(isVideo, isKeyFrame, frame, frameLength, time100ns,
 *                tag, &tagLength);                    // one tag per call
 *   DestroyFlvPacketManager(m);
 *
 * Ownership
 *   - The library allocates the manager; only DestroyFlvPacketManager
 *     releases it. Never `delete` it or free it with your own allocator.
 *   - The header pointer handed out by BuildHeader and GetHeader points into
 *     the manager. Its bytes stay valid until the next BuildHeader on the same
 *     manager rewrites them, and die with the manager.
 *   - Frame data and tag buffers stay the caller's.
 *
 * Threads
 *   Managers share nothing: different managers may be used from different
 *   threads at once. Calls on one manager must be serialized by the caller.
 *
 * The interface is a plain C++ abstract class with three virtual functions
 * and no virtual destructor, so its vtable layout is the same across
 * compilers of one platform (MSVC and MinGW on Windows, GCC and Clang on
 * Linux). The two factory functions are extern "C" with the platform's
 * default calling convention.
 */
#ifndef FLVPACK_H
#define FLVPACK_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(FLVPACK_STATIC)
#define FLVPACK_API
#elif defined(FLVPACK_BUILDING)
#define FLVPACK_API __declspec(dllexport)
#else
#define FLVPACK_API __declspec(dllimport)
#endif
#else
#define FLVPACK_API __attribute__((visibility("default")))
#endif

/*
 * Describes a stream to BuildHeader. Filled and owned by the caller; the
 * library reads it only during BuildHeader and keeps no pointer into it.
 */
struct StreamInfo {
    int32_t reserved1;          /* never read */
    const uint8_t* audioHeader; /* whole body of the audio sequence-header tag,
                                   for AAC: AF 00 AudioSpecificConfig */
    uint32_t audioHeaderLength; /* 0: no audio sequence-header tag */
    int32_t reserved2;          /* never read */
    int32_t width;              /* onMetaData "width" */
    int32_t height;             /* onMetaData "height" */
    int32_t videoDataRate;      /* onMetaData "videodatarate", unchanged */
    const uint8_t* sps;         /* SPS NAL unit without start code */
    uint32_t spsLength;         /* 0: no AVC sequence-header tag; else >= 4 */
    const uint8_t* pps;         /* PPS NAL unit without start code */
    uint32_t ppsLength;
    uint8_t audioTagFlags; /* first body byte of every audio tag:
                              SoundFormat(4) SoundRate(2) SoundSize(1)
                              SoundType(1); 0xAF for AAC */
};

class IFlvPacketManager {
public:
    /*
     * Writes the FLV stream header: file header, onMetaData, the AVC
     * sequence-header tag when spsLength != 0, the audio sequence-header tag
     * when audioHeaderLength != 0. Hands back the manager's header buffer and
     * the header's length, and takes audioTagFlags for later audio tags.
     * A rebuild rewrites the header in place (same pointer) and keeps the
     * time base.
     *
     * Refused, with *outHeader = NULL and *outLength = 0 and nothing changed:
     * a header longer than 10240 bytes (229 + S + P + N with both sequence
     * headers), an SPS of 1 to 3 bytes, a NULL info/outHeader/outLength, or
     * a NULL pointer behind a non-zero length.
     * Throws std::bad_alloc when memory runs out; the header is then unchanged.
     * (A C++ exception: a host built with another compiler or C++ runtime
     * cannot catch it across the DLL boundary.)
     */
    virtual void BuildHeader(const StreamInfo* info, const uint8_t** outHeader,
                             int32_t* outLength) = 0;

    /*
     * Packs one frame into one FLV tag followed by its PreviousTagSize.
     *
     * Video (isVideo true): frameData holds an H.264 access unit in Annex B
     * form where every NAL unit sits behind a 4-byte start code 00 00 00 01:
     * one NAL unit, or the whole access unit (all slices of a picture, and
     * SPS/PPS/SEI sent in band). Multi-slice encoders and in-band parameter
     * sets need the whole access unit in one call: FLV carries one picture
     * per video tag. Each start code is overwritten IN THE CALLER'S BUFFER
     * with the big-endian length of the NAL unit behind it; the tag then
     * holds these length-prefixed NAL units. A 3-byte start code 00 00 01 is
     * not rewritten. Tag size: frameLength + 20.
     *
     * Audio (isVideo false): one encoded frame (for AAC one raw frame, no
     * ADTS header), only read. Tag size: frameLength + 17 when the flags byte
     * says AAC, else frameLength + 16. Needs a successful BuildHeader first.
     *
     * timestamp is in 100 ns units. The first non-zero timestamp becomes the
     * base (tag time 0); tag times are milliseconds since the base, written
     * as FLV's signed 32-bit time.
     *
     * tagBuffer must hold the tag size above and must not overlap frameData.
     * *tagLength receives the bytes written; nothing after them is touched.
     * Refused with *tagLength = 0 and nothing written or changed: NULL
     * frameData or tagBuffer, a video frame under 4 bytes, a body over
     * 0xFFFFFF bytes, overlapping buffers, audio before BuildHeader.
     * Allocates nothing.
     */
    virtual void PackFrame(bool isVideo, bool isKeyFrame, uint8_t* frameData, uint32_t frameLength,
                           int64_t timestamp, uint8_t* tagBuffer, int32_t* tagLength) = 0;

    /*
     * The header of the last successful BuildHeader and its length, or NULL
     * and length 0 before one. No copy: the manager's own buffer.
     */
    virtual const uint8_t* GetHeader(int32_t* outLength) = 0;

protected:
    /* Not virtual and not public: release managers only through
       DestroyFlvPacketManager. */
    ~IFlvPacketManager() {}
};

extern "C" {

/* A new manager with no header and no time base. Throws std::bad_alloc when
   memory runs out. Release it with DestroyFlvPacketManager. */
FLVPACK_API IFlvPacketManager* CreateFlvPacketManager(void);

/* Releases a manager and its header buffer; NULL is ignored. The manager and
   every header pointer obtained from it are invalid afterwards. */
FLVPACK_API void DestroyFlvPacketManager(IFlvPacketManager* manager);
}

#endif /* FLVPACK_H */
