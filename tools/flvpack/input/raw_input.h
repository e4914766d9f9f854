// Elementary streams read by the command's own readers, without FFmpeg:
// H.264 Annex B, AAC in ADTS and MP3. Annex B carries no timestamps: times
// come from the frame rate, and with B-frames the presentation order from
// the picture order counts.
#ifndef FLVPACK_TOOLS_INPUT_RAW_INPUT_H
#define FLVPACK_TOOLS_INPUT_RAW_INPUT_H

#include <memory>
#include <string>

#include "input/byte_reader.h"
#include "input/frame_rate.h"
#include "input/packet_source.h"

namespace flvtool {

// `fps` invalid: the SPS's timing information, else 25 (with a warning).
std::unique_ptr<PacketSource> OpenRawVideo(const std::string& path, const FrameRate& fps,
                                           std::string& error);
std::unique_ptr<PacketSource> OpenRawAudio(const std::string& path, std::string& error);
// The same on a reader already opened (and perhaps looked into).
std::unique_ptr<PacketSource> OpenRawVideo(ByteReader&& in, const FrameRate& fps,
                                           std::string& error);
std::unique_ptr<PacketSource> OpenRawAudio(ByteReader&& in, std::string& error);

// What the first bytes of a file say: an Annex B stream, ADTS or MP3 audio,
// or neither (then libavformat reads it). Standard input and URLs are not
// looked at.
enum class RawKind { None, H264, Audio };
RawKind DetectRawInput(const std::string& path);
RawKind DetectRawBytes(const uint8_t* head, size_t size);

}  // namespace flvtool

#endif
