/*
 * Serialises a list of entries into one zip archive held in a string. A single loop appends each
 * entry's local header and body to the output and builds its central record in a second string, so
 * both carry the same CRC, sizes and name. The central records follow the last body, then the end
 * record, which needs their final size and position. Sizes and offsets are 32-bit and the entry
 * count 16-bit, so an archive has to stay within those limits.
 */
#include "testsupport/zip_writer.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <stdexcept>

namespace quarn::testsupport {
namespace {

// Little-endian, whatever the host's byte order: 0x0800 becomes the bytes 00 08. Bits above the
// low 16 are dropped.
void Put16(std::string& out, std::uint32_t v) {
  out += char(v & 0xff);
  out += char((v >> 8) & 0xff);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

std::string RawDeflate(const std::string& data) {
  z_stream zs{};
  // Negative window bits make zlib leave out its own header and trailer, as zip method 8 holds a
  // bare deflate stream.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound leaves room for the worst case, so one Z_FINISH call can reach Z_STREAM_END; the
  // string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, uLong(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

}  // namespace

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const auto& entry : entries) {
    std::uint32_t crc = std::uint32_t(
        crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), uInt(entry.data.size())));
    std::string body = entry.deflate ? RawDeflate(entry.data) : entry.data;
    // Only the uncompressed size can be overridden. The CRC and the compressed size still describe
    // the real bytes.
    std::uint32_t size = entry.declared_size.value_or(std::uint32_t(entry.data.size()));
    std::uint16_t method = entry.deflate ? 8 : 0;
    std::uint32_t mode = entry.unix_mode;
    if (mode == 0) mode = entry.name.ends_with('/') ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    // Taken before the local header is appended, because the central record must point at that
    // header's first byte.
    std::uint32_t offset = std::uint32_t(out.size());

    Put32(out, 0x04034b50);
    Put16(out, 20);      // version needed
    Put16(out, 0x0800);  // UTF-8 names
    Put16(out, method);
    Put16(out, 0);     // time
    Put16(out, 0x21);  // date: 1980-01-01
    Put32(out, crc);
    Put32(out, std::uint32_t(body.size()));
    Put32(out, size);
    Put16(out, std::uint32_t(entry.name.size()));
    Put16(out, 0);
    out += entry.name;
    out += body;

    Put32(central, 0x02014b50);
    Put16(central, (3 << 8) | 20);  // made by Unix
    Put16(central, 20);
    Put16(central, 0x0800);
    Put16(central, method);
    Put16(central, 0);
    Put16(central, 0x21);
    Put32(central, crc);
    Put32(central, std::uint32_t(body.size()));
    Put32(central, size);
    Put16(central, std::uint32_t(entry.name.size()));
    Put16(central, 0);  // extra
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    // The default file mode 0100644 is 0x81A4 and is stored as 0x81A40000.
    Put32(central, mode << 16);
    Put32(central, offset);
    central += entry.name;
  }
  std::uint32_t central_offset = std::uint32_t(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, std::uint32_t(entries.size()));
  Put16(out, std::uint32_t(entries.size()));
  Put32(out, std::uint32_t(central.size()));
  Put32(out, central_offset);
  Put16(out, 0);
  return out;
}

}  // namespace quarn::testsupport
