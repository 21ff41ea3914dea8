// Writes the built-in print chart (a 12 x 12 grid of CMYK patches at 300 ppi, LZW, little-endian) and a header with
// its byte length and SHA-256, so the program checks its copies against constants fixed when it was built.
// Usage: make_print_chart <chart.tif> <constants.h>

#include <openssl/evp.h>
#include <tiffio.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t Width = 3444;
constexpr std::uint32_t Height = 4756;
constexpr int Grid = 12;

// 144 patches: the 64 combinations of C, M and Y at 0/85/170/255, once without and once with 50 % black, then a
// 16-step black ramp.
std::array<std::uint8_t, 4> patch(int index)
{
    if (index < 128) {
        const int combo = index % 64;
        const auto level = [](int step) { return std::uint8_t(step * 85); };
        return { level(combo % 4), level(combo / 4 % 4), level(combo / 16), std::uint8_t(index < 64 ? 0 : 128) };
    }
    return { 0, 0, 0, std::uint8_t((index - 128) * 17) };
}

bool writeChart(const char* path)
{
    TIFF* tiff = TIFFOpen(path, "wl");
    if (!tiff)
        return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, Width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, Height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
    TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_NONE);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 300.0);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 64u);

    std::vector<std::uint8_t> row(std::size_t(Width) * 4);
    bool ok = true;
    for (std::uint32_t y = 0; y < Height && ok; ++y) {
        const int gridRow = int(std::uint64_t(y) * Grid / Height);
        for (std::uint32_t x = 0; x < Width; ++x) {
            const int gridColumn = int(std::uint64_t(x) * Grid / Width);
            const auto ink = patch(gridRow * Grid + gridColumn);
            for (int c = 0; c < 4; ++c)
                row[std::size_t(x) * 4 + c] = ink[c];
        }
        ok = TIFFWriteScanline(tiff, row.data(), y, 0) == 1;
    }
    TIFFClose(tiff);
    return ok;
}

bool writeConstants(const char* chartPath, const char* headerPath)
{
    std::ifstream in(chartPath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof())
        return false;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int digestLength = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digestLength, EVP_sha256(), nullptr) != 1)
        return false;
    std::ostringstream hex;
    for (unsigned int i = 0; i < digestLength; ++i) {
        static const char digits[] = "0123456789abcdef";
        hex << digits[digest[i] >> 4] << digits[digest[i] & 15];
    }
    std::ofstream out(headerPath, std::ios::binary | std::ios::trunc);
    out << "// Generated with the print chart; do not edit.\n#pragma once\n\n"
        << "namespace zoravi::cloud::print_chart {\n"
        << "inline constexpr long long expectedLength = " << bytes.size() << "LL;\n"
        << "inline constexpr char expectedSha256[] = \"" << hex.str() << "\";\n"
        << "}  // namespace zoravi::cloud::print_chart\n";
    return bool(out);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <chart.tif> <constants.h>\n", argv[0]);
        return 2;
    }
    if (!writeChart(argv[1]) || !writeConstants(argv[1], argv[2])) {
        std::fprintf(stderr, "could not write the print chart\n");
        return 1;
    }
    return 0;
}
