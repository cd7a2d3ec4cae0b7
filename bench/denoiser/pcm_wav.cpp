/*
 * Converts between WAV files and interleaved float samples. Reading loads the whole file into
 * memory, walks its chunks to collect the format fields and the position of the samples, and
 * decodes only after the walk, so the two chunks may come in either order. Writing builds the
 * complete file image in a string before opening the destination. Numbers are assembled and split
 * byte by byte, lowest first, so the header code does not depend on the host's byte order.
 */
#include "bench/denoiser/pcm_wav.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace calmora::bench {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

} // namespace

std::optional<PcmAudio> readWav(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "Could not open " + path + ".";
        return std::nullopt;
    }
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        error = path + " is not a WAV file.";
        return std::nullopt;
    }
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const unsigned char* data = nullptr;
    std::size_t dataSize = 0;
    // The loop condition guarantees a full 8-byte chunk header, which also keeps the subtraction
    // for avail from wrapping below zero.
    for (std::size_t pos = 12; pos + 8 <= bytes.size();) {
        const unsigned char* chunk = bytes.data() + pos;
        const std::size_t size = le32(chunk + 4);
        const std::size_t avail = std::min(size, bytes.size() - pos - 8);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && avail >= 16) {
            format = le16(chunk + 8);
            channels = le16(chunk + 10);
            rate = le32(chunk + 12);
            bits = le16(chunk + 22);
            // The extensible tag only points to the real one, which opens the sub-format field 24
            // bytes into the chunk body; hence at least 26 bytes must be present.
            if (format == kFormatExtensible && avail >= 26) format = le16(chunk + 32);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataSize = avail; // a truncated file keeps what it holds
        }
        // Chunks are padded to an even length that the size field leaves out: a size of 5 advances
        // 8 + 5 + 1 = 14 bytes.
        pos += 8 + size + (size & 1);
    }
    if (data == nullptr || channels == 0) {
        error = path + " has no audio data.";
        return std::nullopt;
    }
    const bool pcm16 = format == kFormatPcm && bits == 16;
    const bool pcm24 = format == kFormatPcm && bits == 24;
    const bool float32 = format == kFormatFloat && bits == 32;
    if (!pcm16 && !pcm24 && !float32) {
        error = path + " holds a sample format other than 16-bit or 24-bit PCM or 32-bit float.";
        return std::nullopt;
    }
    PcmAudio audio;
    audio.sampleRateHz = rate;
    audio.channels = channels;
    // The format check above leaves widths of 2, 3 or 4, and channels is nonzero, so neither
    // division below can be by zero.
    const std::size_t width = bits / 8u;
    // Rounds down to whole frames: 11 bytes of 16-bit stereo give 5 samples, then 2 frames, so 4
    // samples are kept.
    const std::size_t count = dataSize / width / channels * channels;
    audio.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* p = data + i * width;
        if (pcm16) {
            audio.samples[i] = static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
        } else if (pcm24) {
            const std::uint32_t u = static_cast<std::uint32_t>(p[0]) |
                                    (static_cast<std::uint32_t>(p[1]) << 8) |
                                    (static_cast<std::uint32_t>(p[2]) << 16);
            // Sign-extend the 24-bit value through the top byte of a 32-bit word.
            const auto v = static_cast<std::int32_t>(u << 8) / 256;
            // Bytes FF FF FF become -256 after the shift and -1 after the division, which is exact
            // because the low byte is zero.
            audio.samples[i] = static_cast<float>(v) / 8388608.0f;
        } else {
            const std::uint32_t bitsValue = le32(p);
            // Copies the bit pattern unchanged, so float samples beyond -1..1 are not clipped.
            std::memcpy(&audio.samples[i], &bitsValue, 4);
        }
    }
    return audio;
}

bool writeWavFloat(const std::string& path, const PcmAudio& audio, std::string& error) {
    const auto dataBytes = static_cast<std::uint32_t>(audio.samples.size() * 4);
    std::string out;
    out.reserve(58 + dataBytes);
    out += "RIFF";
    // The RIFF size excludes its own 8-byte header: 4 for WAVE, 26 for the format chunk, 12 for
    // fact and 8 for the data header make 50.
    put32(out, 50 + dataBytes);
    out += "WAVEfmt ";
    put32(out, 18);
    put16(out, kFormatFloat);
    put16(out, audio.channels);
    put32(out, audio.sampleRateHz);
    put32(out, audio.sampleRateHz * audio.channels * 4u);
    put16(out, static_cast<std::uint16_t>(audio.channels * 4u));
    put16(out, 32);
    put16(out, 0);
    // Float WAV files carry a "fact" chunk with the frame count.
    out += "fact";
    put32(out, 4);
    put32(out,
          audio.channels ? static_cast<std::uint32_t>(audio.samples.size() / audio.channels) : 0u);
    out += "data";
    put32(out, dataBytes);
    for (const float s : audio.samples) {
        std::uint32_t v = 0;
        std::memcpy(&v, &s, 4);
        put32(out, v);
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    // A failed open leaves the stream in a failed state, so this check catches that too.
    if (!file) {
        error = "Could not write " + path + ".";
        return false;
    }
    return true;
}

} // namespace calmora::bench
