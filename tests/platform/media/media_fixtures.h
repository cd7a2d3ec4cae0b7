// Test fixtures for media files: a private temporary folder, exact float WAV files written by
// hand, and files made with the ffmpeg command at test time.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace calmora::testing {

// A folder of its own under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "calmora-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Makes the process's temporary folder a private one for the life of the object, so that a test
// can see every temporary file the code under test leaves behind.
class PrivateTmpdir {
public:
    PrivateTmpdir() {
        const char* old = std::getenv("TMPDIR");
        m_old = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        m_dir = std::make_unique<TempDir>();
        ::setenv("TMPDIR", m_dir->path().c_str(), 1);
    }
    ~PrivateTmpdir() {
        if (m_old) {
            ::setenv("TMPDIR", m_old->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    const std::filesystem::path& path() const { return m_dir->path(); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir->path())) {
            out.push_back(entry.path().filename().string());
        }
        return out;
    }

private:
    std::optional<std::string> m_old;
    std::unique_ptr<TempDir> m_dir;
};

// A WAV file of 32-bit float samples (interleaved when channels > 1), written byte by byte so
// that the test knows every sample exactly.
inline void writeFloatWav(const std::filesystem::path& file, const std::vector<float>& samples,
                          int sampleRate = 48000, int channels = 1) {
    std::ofstream out(file, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 4);
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3); // IEEE float
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(sampleRate));
    u32(static_cast<std::uint32_t>(sampleRate * channels * 4));
    u16(static_cast<std::uint16_t>(channels * 4));
    u16(32);
    out.write("data", 4);
    u32(dataBytes);
    out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
}

// Runs the ffmpeg command with the given arguments (file names must not need quoting beyond
// single quotes). Returns true on success.
inline bool ffmpeg(const std::string& args) {
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
    return std::system(command.c_str()) == 0;
}

inline std::string quoted(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

// What a command prints on its standard output.
inline std::string capture(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        return out;
    }
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0) {
        out.append(buf.data(), n);
    }
    return out;
}

// The MD5 of every packet of the first video stream, in order (timestamps left out).
inline std::vector<std::string> videoPacketHashes(const std::filesystem::path& file) {
    const std::string text =
        capture("ffmpeg -nostdin -hide_banner -loglevel error -i " + quoted(file) +
                " -map 0:v:0 -c copy -f framemd5 - 2>/dev/null");
    std::vector<std::string> hashes;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t comma = line.rfind(',');
        if (comma != std::string::npos) {
            const size_t start = line.find_first_not_of(' ', comma + 1);
            hashes.push_back(line.substr(start));
        }
    }
    return hashes;
}

// Fields of a WAV file's fmt chunk.
struct WavFormat {
    int formatTag = 0;
    int channels = 0;
    int sampleRate = 0;
    int bitsPerSample = 0;
    int validBits = 0; // from the extensible header, else bitsPerSample
};

inline WavFormat readWavFormat(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    const auto le = [&](size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) {
            v = (v << 8) | bytes.at(at + static_cast<size_t>(i));
        }
        return static_cast<int>(v);
    };
    WavFormat f;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return f;
    }
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id(reinterpret_cast<const char*>(bytes.data() + at), 4);
        const size_t size = static_cast<size_t>(le(at + 4, 4));
        if (id == "fmt ") {
            f.formatTag = le(at + 8, 2);
            f.channels = le(at + 10, 2);
            f.sampleRate = le(at + 12, 4);
            f.bitsPerSample = le(at + 22, 2);
            f.validBits = f.bitsPerSample;
            if (f.formatTag == 0xFFFE && size >= 40) {
                f.validBits = le(at + 26, 2);
                f.formatTag = le(at + 32, 2); // the sub-format GUID's first two bytes
            }
            return f;
        }
        at += 8 + size + (size & 1);
    }
    return f;
}

// The standard set of fixtures, each about a second long, made on first use.
class MediaFixtures {
public:
    explicit MediaFixtures(const std::filesystem::path& dir) : m_dir(dir) {}

    // name -> file: "wav" (44.1 kHz stereo 16-bit), "mp3", "mp3_cover" (with cover art), "m4a",
    // "flac", "mp4" and "mov" (video with sound; the mp4's video is rotated by 90 degrees),
    // "silent_video" (no sound), "two_tracks" (an MKV with two audio tracks), "corrupt" (random
    // bytes named .mp4), "ffv1_video" (video in a codec MP4 cannot hold, with sound).
    std::filesystem::path get(const std::string& name) {
        const auto found = m_made.find(name);
        if (found != m_made.end()) {
            return found->second;
        }
        const std::filesystem::path file = make(name);
        m_made[name] = file;
        return file;
    }

private:
    std::filesystem::path make(const std::string& name) {
        const std::string tone = "-f lavfi -i 'sine=frequency=440:duration=1:sample_rate=44100' ";
        const std::string video = "-f lavfi -i 'testsrc=duration=1:size=128x96:rate=25' ";
        std::filesystem::path f;
        bool ok = false;
        if (name == "wav") {
            f = m_dir / "tone.wav";
            ok = ffmpeg(tone + "-ac 2 -c:a pcm_s16le " + quoted(f));
        } else if (name == "mp3") {
            f = m_dir / "tone.mp3";
            ok = ffmpeg(tone + "-c:a libmp3lame -b:a 128k " + quoted(f));
        } else if (name == "mp3_cover") {
            f = m_dir / "cover.mp3";
            ok = ffmpeg(tone +
                        "-f lavfi -i 'color=c=red:size=32x32:duration=0.04' -map 0 -map 1 "
                        "-c:a libmp3lame -c:v mjpeg -frames:v 1 "
                        "-disposition:v attached_pic " +
                        quoted(f));
        } else if (name == "m4a") {
            f = m_dir / "tone.m4a";
            ok = ffmpeg(tone + "-c:a aac " + quoted(f));
        } else if (name == "flac") {
            f = m_dir / "tone.flac";
            ok = ffmpeg(tone + "-c:a flac " + quoted(f));
        } else if (name == "mp4") {
            const std::filesystem::path plain = m_dir / "plain.mp4";
            f = m_dir / "clip.mp4";
            ok = ffmpeg(video + tone + "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " +
                        quoted(plain)) &&
                 ffmpeg("-i " + quoted(plain) + " -c copy -metadata:s:v:0 rotate=90 " + quoted(f));
        } else if (name == "mov") {
            f = m_dir / "clip.mov";
            ok = ffmpeg(video + tone + "-c:v mpeg4 -c:a aac -shortest " + quoted(f));
        } else if (name == "silent_video") {
            f = m_dir / "silent.mp4";
            ok = ffmpeg(video + "-c:v libx264 -pix_fmt yuv420p " + quoted(f));
        } else if (name == "two_tracks") {
            f = m_dir / "two.mkv";
            ok = ffmpeg(tone +
                        "-f lavfi -i 'sine=frequency=1000:duration=1:sample_rate=48000' "
                        "-map 0 -map 1 -c:a flac " +
                        quoted(f));
        } else if (name == "corrupt") {
            f = m_dir / "corrupt.mp4";
            std::ofstream out(f, std::ios::binary);
            unsigned state = 12345;
            for (int i = 0; i < 20000; ++i) {
                state = state * 1103515245u + 12345u;
                out.put(static_cast<char>(state >> 16));
            }
            ok = true;
        } else if (name == "ffv1_video") {
            f = m_dir / "ffv1.mkv";
            ok = ffmpeg(video + tone + "-c:v ffv1 -pix_fmt yuv420p -c:a flac -shortest " +
                        quoted(f));
        }
        if (!ok) {
            ADD_FAILURE() << "could not make the fixture " << name;
        }
        return f;
    }

    std::filesystem::path m_dir;
    std::map<std::string, std::filesystem::path> m_made;
};

} // namespace calmora::testing
