// Test helper: builds gzip-compressed tar archives in memory, so that tests make the archives they
// read instead of keeping binary fixtures.
//
//   TarGzWriter tar;
//   tar.add("tmp/export/config.ini", "[df]\nsr = 48000\n");
//   tar.add("enc.onnx", std::vector<std::uint8_t>{...});
//   std::vector<std::uint8_t> bytes = tar.gzip();      // one gzip member, FNAME "model.tar"
//   std::vector<std::uint8_t> plain = tar.tarBytes();  // the bare tar stream
//
// Members are POSIX ustar regular files (paths up to 255 bytes, split into prefix and name as
// the format requires), followed by the two zero blocks that end an archive. Link with zlib.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace calmora::test {

class TarGzWriter {
public:
    TarGzWriter& add(std::string_view path, std::string_view content) {
        return add(path, std::vector<std::uint8_t>(content.begin(), content.end()));
    }

    TarGzWriter& add(std::string_view path, const std::vector<std::uint8_t>& content,
                     char type = '0') {
        std::uint8_t header[512] = {};
        std::string_view name = path;
        std::string_view prefix;
        if (path.size() > 100) {
            const std::size_t split = path.rfind('/', 155);
            if (split == std::string_view::npos || path.size() - split - 1 > 100) {
                throw std::invalid_argument("path too long for ustar");
            }
            prefix = path.substr(0, split);
            name = path.substr(split + 1);
        }
        std::copy(name.begin(), name.end(), header);
        octal(header + 100, 8, 0644);                // mode
        octal(header + 108, 8, 0);                   // uid
        octal(header + 116, 8, 0);                   // gid
        octal(header + 124, 12, content.size());     // size
        octal(header + 136, 12, 0);                  // mtime
        std::memset(header + 148, ' ', 8);           // checksum field counts as blanks
        header[156] = static_cast<std::uint8_t>(type);
        std::memcpy(header + 257, "ustar", 6);       // magic "ustar\0"
        std::memcpy(header + 263, "00", 2);          // version
        std::copy(prefix.begin(), prefix.end(), header + 345);
        unsigned sum = 0;
        for (const std::uint8_t b : header) sum += b;
        char checksum[8];
        std::snprintf(checksum, sizeof checksum, "%06o", sum);
        std::memcpy(header + 148, checksum, 7);      // six digits, NUL, then the blank kept
        m_tar.insert(m_tar.end(), header, header + 512);
        m_tar.insert(m_tar.end(), content.begin(), content.end());
        m_tar.resize(m_tar.size() + (512 - content.size() % 512) % 512, 0);
        return *this;
    }

    // The tar stream with its end-of-archive blocks.
    std::vector<std::uint8_t> tarBytes() const {
        std::vector<std::uint8_t> bytes = m_tar;
        bytes.resize(bytes.size() + 1024, 0);
        return bytes;
    }

    std::vector<std::uint8_t> gzip() const { return gzipBytes(tarBytes()); }

    // Any bytes as one gzip member whose header names "model.tar".
    static std::vector<std::uint8_t> gzipBytes(const std::vector<std::uint8_t>& input) {
        z_stream z{};
        // 15 window bits + 16: a gzip wrapper instead of zlib's own.
        if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            throw std::runtime_error("deflateInit2 failed");
        }
        gz_header header{};
        char fileName[] = "model.tar";
        header.name = reinterpret_cast<Bytef*>(fileName);
        deflateSetHeader(&z, &header);
        std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(input.size())) + 64);
        z.next_in = const_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(input.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int status = deflate(&z, Z_FINISH);
        const auto written = out.size() - z.avail_out;
        deflateEnd(&z);
        if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
        out.resize(written);
        return out;
    }

private:
    static void octal(std::uint8_t* field, std::size_t width, std::uint64_t value) {
        // width - 1 octal digits, zero-padded, then NUL.
        for (std::size_t i = width - 1; i-- > 0;) {
            field[i] = static_cast<std::uint8_t>('0' + (value & 7u));
            value >>= 3;
        }
        field[width - 1] = 0;
    }

    std::vector<std::uint8_t> m_tar;
};

}  // namespace calmora::test
