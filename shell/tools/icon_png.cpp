// Writes the program's icon as PNG files of the given pixel sizes: icon_png OUTDIR SIZE...
// Each file is OUTDIR/corvane-SIZE.png, 8-bit RGBA. `icon_png --ico FILE SIZE...` writes one
// Windows icon file instead, holding the same images as PNG entries.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "window/icon.h"

namespace {

// PNG stores its integers with the highest byte first: 64 becomes 00 00 00 40.
void appendBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The length counts the data alone, while the checksum covers type and data; `body` joins those
// two so that crc32 can run over them in one call.
void appendChunk(std::string& out, std::string_view type, std::string_view data) {
  appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  const auto crc =
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  appendBigEndian(out, static_cast<std::uint32_t>(crc));
}

// Builds the file in memory: rows with their filter bytes, compressed as one zlib stream, then
// wrapped in the three chunks a PNG needs at least. When compression fails, `png` is left as it
// was.
bool encodePng(const corvane::shell::RgbaImage& image, std::string& png) {
  std::string raw;
  // Each row takes stride + 1 bytes in `raw`, so a 64 × 64 image gives 64 × 257 = 16448 bytes.
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  for (int row = 0; row < image.height; ++row) {
    raw.push_back('\0');  // no filter
    raw.append(reinterpret_cast<const char*>(image.pixels.data()) + row * stride, stride);
  }
  // compressBound gives the worst case. compress2 replaces packedSize with the size really used,
  // and the resize below cuts off the unused rest.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    return false;
  packed.resize(packedSize);

  std::string header;
  appendBigEndian(header, static_cast<std::uint32_t>(image.width));
  appendBigEndian(header, static_cast<std::uint32_t>(image.height));
  // The explicit length is needed because the text holds zero bytes, at the first of which a plain
  // literal would end.
  header +=
      std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  png = "\x89PNG\r\n\x1a\n";
  appendChunk(png, "IHDR", header);
  appendChunk(png, "IDAT", packed);
  appendChunk(png, "IEND", "");
  return true;
}

// Writes the lowest `bytes` bytes of `value`, lowest first, as the icon format wants: 32 in 2
// bytes becomes 20 00.
void appendLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// ICONDIR, one ICONDIRENTRY per image (a side of 256 is written as 0), then the PNG data.
int writeIco(const std::string& file, char** sizes, int count) {
  // All images are encoded before the file is opened, because the directory needs their lengths; a
  // refused size therefore leaves an existing file untouched.
  std::vector<std::string> images;
  for (int i = 0; i < count; ++i) {
    const int size = std::stoi(sizes[i]);
    std::string png;
    // A side has a single byte in the directory, so 256, written as 0, is the largest that fits.
    if (size <= 0 || size > 256 || !encodePng(corvane::shell::drawAppIcon(size), png)) return 1;
    images.push_back(std::move(png));
  }
  std::string ico;
  appendLittleEndian(ico, 0, 2);  // reserved
  appendLittleEndian(ico, 1, 2);  // type: icon
  appendLittleEndian(ico, static_cast<std::uint32_t>(count), 2);
  // The image data starts after the 6-byte header and 16 bytes per entry. With two images the
  // first lies at 38 and the second at 38 plus the first one's length.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(count);
  for (int i = 0; i < count; ++i) {
    const int size = std::stoi(sizes[i]);
    ico.push_back(static_cast<char>(size == 256 ? 0 : size));  // width
    ico.push_back(static_cast<char>(size == 256 ? 0 : size));  // height
    ico.push_back('\0');                                       // no palette
    ico.push_back('\0');                                       // reserved
    appendLittleEndian(ico, 1, 2);                             // planes
    appendLittleEndian(ico, 32, 2);                            // bits per pixel
    appendLittleEndian(ico, static_cast<std::uint32_t>(images[i].size()), 4);
    appendLittleEndian(ico, offset, 4);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  // Must follow the order of the entries, since their offsets were added up in that order.
  for (const auto& image : images) ico += image;
  std::ofstream out(file, std::ios::binary);
  out.write(ico.data(), static_cast<std::streamsize>(ico.size()));
  // The stream also reports a file that could not be opened, as the write then fails.
  return out ? 0 : 1;
}

}  // namespace

// Returns 0 on success, 1 when a size is refused or encoding or writing fails, and 2 after
// printing the usage.
int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "--ico")
    return writeIco(argv[2], argv + 3, argc - 3);
  if (argc < 3) {
    std::fprintf(stderr, "usage: icon_png OUTDIR SIZE... | icon_png --ico FILE SIZE...\n");
    return 2;
  }
  const std::string folder = argv[1];
  for (int i = 2; i < argc; ++i) {
    const int size = std::stoi(argv[i]);
    std::string png;
    // Files are written one at a time, so a failure here leaves those of the earlier sizes in
    // place.
    if (size <= 0 || !encodePng(corvane::shell::drawAppIcon(size), png)) return 1;
    // The folder is not created here; when it does not exist, opening fails and the check below
    // returns 1.
    std::ofstream out(folder + "/corvane-" + std::to_string(size) + ".png", std::ios::binary);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out) return 1;
  }
  return 0;
}
