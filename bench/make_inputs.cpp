// Makes the benchmark inputs of bench/compare and bench/end_to_end.py: the same 8-bit
// paletted pixels as IFF PBM (.lbm, ByteRun1-packed row by row), as PGM (grey = the index
// bytes, for libvips and for checking outputs) and as PCX (run-length packed and paletted
// like PBM, for Pillow).
//
//   zelk_bench_inputs big OUT      OUT/big/{lbm,pgm,pcx}/nat8k, nat16k, noise8k
//   zelk_bench_inputs batch OUT    OUT/batch/{lbm,pgm,pcx}/p0000 .. p1999
//                                  (64x64, 128x128, 320x200, 640x480 in turn)
//   zelk_bench_inputs dpbatch OUT  OUT/dpbatch/{lbm,pgm,pcx}/p0000 .. p1999: the same pictures
//                                  with what Deluxe Paint saves beside them (DPPS, 16 CRNG, a
//                                  TINY; every fourth a brush, with a GRAB and masking 2)
//
// "Natural" pictures are smooth quantised gradients with grainy and flat areas, at feature
// sizes given in pixels, so the 8192 and 16384 pictures have like statistics and pack about
// as well across as down. The batch holds small pixel-art pictures (bands, rectangles,
// circles, dithered patches, sprites), each with its own palette. Everything comes from a
// fixed seed: the same program makes the same files.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// splitmix64: small, fast and good enough for pictures.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A whole number in [low, high).
    std::int64_t between(std::int64_t low, std::int64_t high) {
        return low + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(high - low));
    }
    double uniform(double low, double high) {
        return low + (high - low) * static_cast<double>(next() >> 11) / 9007199254740992.0;
    }

private:
    std::uint64_t state_;
};

struct Picture {
    std::int64_t width = 0;
    std::int64_t height = 0;
    Bytes pixels;
    Bytes palette;  // 768 bytes
    std::uint8_t* row(std::int64_t y) { return pixels.data() + y * width; }
};

// ------------------------------------------------------------------ writers

void fail(const std::string& what) {
    std::fprintf(stderr, "zelk_bench_inputs: %s\n", what.c_str());
    std::exit(1);
}

class Output {
public:
    explicit Output(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "wb")) {
        if (file_ == nullptr) fail("cannot create " + path);
    }
    ~Output() {
        if (std::fclose(file_) != 0) fail("cannot write " + path_);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    void put(const void* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file_) != size) fail("cannot write " + path_);
    }
    void put(const Bytes& bytes) { put(bytes.data(), bytes.size()); }

private:
    std::string path_;
    std::FILE* file_;
};

void bigEndian(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// ByteRun1, each row by itself: repeats of 3 to 128 bytes, everything else in literals of at
// most 128 bytes.
void packRow(const std::uint8_t* row, std::int64_t width, Bytes& out) {
    std::int64_t x = 0;
    std::int64_t literalStart = 0;
    auto flushLiterals = [&](std::int64_t end) {
        while (literalStart < end) {
            const std::int64_t n = std::min<std::int64_t>(128, end - literalStart);
            out.push_back(static_cast<std::uint8_t>(n - 1));
            out.insert(out.end(), row + literalStart, row + literalStart + n);
            literalStart += n;
        }
    };
    while (x < width) {
        std::int64_t run = 1;
        while (x + run < width && row[x + run] == row[x] && run < 128) ++run;
        if (run >= 3) {
            flushLiterals(x);
            out.push_back(static_cast<std::uint8_t>(257 - run));
            out.push_back(row[x]);
            x += run;
            literalStart = x;
        } else {
            x += run;
        }
    }
    flushLiterals(width);
}

void chunk(Bytes& out, const char* id, const Bytes& data) {
    out.insert(out.end(), id, id + 4);
    bigEndian(out, static_cast<std::uint32_t>(data.size()), 4);
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2 != 0) out.push_back(0);
}

// What Deluxe Paint saves between the CMAP and the BODY: its settings, 16 colour-cycling
// ranges and a thumbnail of a quarter of the size, packed row by row; a brush has its handle
// (GRAB) before them.
Bytes deluxePaintChunks(Picture& picture, bool brush) {
    Bytes chunks;
    if (brush) {
        Bytes grab;
        bigEndian(grab, static_cast<std::uint32_t>(picture.width / 2), 2);
        bigEndian(grab, static_cast<std::uint32_t>(picture.height / 2), 2);
        chunk(chunks, "GRAB", grab);
    }
    chunk(chunks, "DPPS", Bytes(110, 0));
    for (std::uint8_t i = 0; i < 16; ++i) chunk(chunks, "CRNG", {0, 0, 10, 0, 0, 0, i, static_cast<std::uint8_t>(i + 8)});
    const std::int64_t width = picture.width / 4;
    const std::int64_t height = picture.height / 4;
    Bytes tiny;
    bigEndian(tiny, static_cast<std::uint32_t>(width), 2);
    bigEndian(tiny, static_cast<std::uint32_t>(height), 2);
    Bytes row(static_cast<std::size_t>(width));
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) row[static_cast<std::size_t>(x)] = picture.row(4 * y)[4 * x];
        packRow(row.data(), width, tiny);
    }
    chunk(chunks, "TINY", tiny);
    return chunks;
}

// `extra` goes between the CMAP and the BODY; a brush is masked with colour 0 transparent.
void writeLbm(const std::string& path, Picture& picture, const Bytes& extra = {}, bool brush = false) {
    Bytes body;
    body.reserve(static_cast<std::size_t>(picture.width * picture.height / 2));
    for (std::int64_t y = 0; y < picture.height; ++y) packRow(picture.row(y), picture.width, body);
    if (body.size() % 2 != 0) body.push_back(0x80);  // a no-op packet keeps the body even
    Bytes header;
    bigEndian(header, static_cast<std::uint32_t>(picture.width), 2);
    bigEndian(header, static_cast<std::uint32_t>(picture.height), 2);
    bigEndian(header, 0, 4);  // x, y
    header.insert(header.end(), {8, static_cast<std::uint8_t>(brush ? 2 : 0), 1, 0});  // planes, masking, compression, pad
    bigEndian(header, 0, 2);  // transparent colour
    header.insert(header.end(), {1, 1});  // aspect
    bigEndian(header, static_cast<std::uint32_t>(std::min<std::int64_t>(picture.width, 32767)), 2);
    bigEndian(header, static_cast<std::uint32_t>(std::min<std::int64_t>(picture.height, 32767)), 2);
    Bytes chunks;
    chunk(chunks, "BMHD", header);
    chunk(chunks, "CMAP", picture.palette);
    chunks.insert(chunks.end(), extra.begin(), extra.end());
    Bytes head;
    head.insert(head.end(), {'F', 'O', 'R', 'M'});
    bigEndian(head, static_cast<std::uint32_t>(4 + chunks.size() + 8 + body.size()), 4);
    head.insert(head.end(), {'P', 'B', 'M', ' '});
    head.insert(head.end(), chunks.begin(), chunks.end());
    head.insert(head.end(), {'B', 'O', 'D', 'Y'});
    bigEndian(head, static_cast<std::uint32_t>(body.size()), 4);
    Output out(path);
    out.put(head);
    out.put(body);
}

void writePgm(const std::string& path, const Picture& picture) {
    const std::string header = "P5\n" + std::to_string(picture.width) + " " + std::to_string(picture.height) + "\n255\n";
    Output out(path);
    out.put(header.data(), header.size());
    out.put(picture.pixels);
}

void littleEndian16(Bytes& out, std::int64_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// PCX version 5, one 8-bit plane, run-length packed lines, the palette at the end.
void writePcx(const std::string& path, Picture& picture) {
    const std::int64_t lineBytes = (picture.width + 1) / 2 * 2;
    Bytes out = {10, 5, 1, 8};
    littleEndian16(out, 0);
    littleEndian16(out, 0);
    littleEndian16(out, picture.width - 1);
    littleEndian16(out, picture.height - 1);
    littleEndian16(out, 72);
    littleEndian16(out, 72);
    out.resize(out.size() + 48 + 1, 0);  // 16-colour palette, reserved
    out.push_back(1);  // planes
    littleEndian16(out, lineBytes);
    littleEndian16(out, 1);  // colour palette
    out.resize(128, 0);
    Bytes line(static_cast<std::size_t>(lineBytes), 0);
    for (std::int64_t y = 0; y < picture.height; ++y) {
        std::memcpy(line.data(), picture.row(y), static_cast<std::size_t>(picture.width));
        for (std::size_t x = 0; x < line.size();) {
            std::size_t run = 1;
            while (x + run < line.size() && line[x + run] == line[x] && run < 63) ++run;
            if (run > 1 || line[x] >= 0xC0) out.push_back(static_cast<std::uint8_t>(0xC0 | run));
            out.push_back(line[x]);
            x += run;
        }
    }
    out.push_back(12);
    out.insert(out.end(), picture.palette.begin(), picture.palette.end());
    Output(path).put(out);
}

void makeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot make " + path);
}

void writeAll(const std::string& set, const std::string& stem, Picture& picture, bool deluxePaint = false,
              bool brush = false) {
    writeLbm(set + "/lbm/" + stem + ".lbm", picture, deluxePaint ? deluxePaintChunks(picture, brush) : Bytes{}, brush);
    writePgm(set + "/pgm/" + stem + ".pgm", picture);
    writePcx(set + "/pcx/" + stem + ".pcx", picture);
}

// ------------------------------------------------------------------ content

Bytes naturalPalette() {
    Bytes palette;
    for (int i = 0; i < 256; ++i) {
        palette.push_back(static_cast<std::uint8_t>(i));  // red = index: all 256 colours differ
        palette.push_back(static_cast<std::uint8_t>(128 + 100 * std::sin(i / 40.0)));
        palette.push_back(static_cast<std::uint8_t>(std::clamp(255 - i / 2 + 40 * std::cos(i / 23.0), 0.0, 255.0)));
    }
    return palette;
}

// Smooth waves, quantised; grain where a mask is high, flat levels where it is low. Each wave
// is sin(kx x + ky y + phase) = sin(kx x) cos(ky y + phase) + cos(kx x) sin(ky y + phase), so a
// row costs two multiply-adds per wave and pixel, from tables of columns.
Picture naturalPicture(std::int64_t side, std::uint64_t seed) {
    Random random(seed);
    struct Wave {
        double kx, ky, phase, amplitude;
    };
    std::vector<Wave> waves;
    for (int i = 0; i < 8; ++i) {  // 5 waves of colour, then 3 of the mask
        const bool colour = i < 5;
        const double angle = random.uniform(0, M_PI);
        const double k = 2 * M_PI / (colour ? random.uniform(1500, 5000) : random.uniform(900, 2500));
        const double phase = random.uniform(0, 6.3);
        waves.push_back({k * std::cos(angle), k * std::sin(angle), phase, colour ? random.uniform(20, 50) : 1.0});
    }
    const std::size_t n = static_cast<std::size_t>(side);
    std::vector<std::vector<float>> sines(waves.size(), std::vector<float>(n));
    std::vector<std::vector<float>> cosines(waves.size(), std::vector<float>(n));
    for (std::size_t w = 0; w < waves.size(); ++w) {
        for (std::size_t x = 0; x < n; ++x) {
            sines[w][x] = static_cast<float>(waves[w].amplitude * std::sin(waves[w].kx * static_cast<double>(x)));
            cosines[w][x] = static_cast<float>(waves[w].amplitude * std::cos(waves[w].kx * static_cast<double>(x)));
        }
    }
    static constexpr std::uint8_t flatLevels[5] = {10, 60, 130, 200, 240};
    Picture picture;
    picture.width = picture.height = side;
    picture.pixels.resize(n * n);
    picture.palette = naturalPalette();
    std::vector<float> level(n);
    std::vector<float> mask(n);
    for (std::int64_t y = 0; y < side; ++y) {
        std::fill(level.begin(), level.end(), 128.0f);
        std::fill(mask.begin(), mask.end(), 0.0f);
        for (std::size_t w = 0; w < waves.size(); ++w) {
            const double angle = waves[w].ky * static_cast<double>(y) + waves[w].phase;
            const float c = static_cast<float>(std::cos(angle));
            const float s = static_cast<float>(std::sin(angle));
            float* target = w < 5 ? level.data() : mask.data();
            const float* sine = sines[w].data();
            const float* cosine = cosines[w].data();
            for (std::size_t x = 0; x < n; ++x) target[x] += sine[x] * c + cosine[x] * s;
        }
        std::uint8_t* row = picture.row(y);
        std::uint64_t bits = 0;
        for (std::size_t x = 0; x < n; ++x) {
            if ((x & 7) == 0) bits = random.next();
            int value = static_cast<int>(std::clamp(level[x], 0.0f, 255.0f));
            if (mask[x] > 0.35f) {
                value += static_cast<int>((bits >> (8 * (x & 7))) & 0xFF) % 13 - 6;
            } else if (mask[x] < -1.3f) {
                value = flatLevels[std::clamp(static_cast<int>(std::floor(level[x] / 52)), 0, 4)];
            }
            row[x] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
        }
    }
    return picture;
}

Picture noisePicture(std::int64_t side, std::uint64_t seed) {
    Random random(seed);
    Picture picture;
    picture.width = picture.height = side;
    picture.pixels.resize(static_cast<std::size_t>(side * side));
    for (std::size_t i = 0; i < picture.pixels.size(); i += 8) {
        const std::uint64_t bits = random.next();
        std::memcpy(picture.pixels.data() + i, &bits, 8);
    }
    picture.palette = naturalPalette();
    return picture;
}

Bytes randomPalette(Random& random) {
    Bytes palette(768);
    std::vector<std::uint8_t> reds(256);
    for (int i = 0; i < 256; ++i) reds[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 255; i > 0; --i) std::swap(reds[i], reds[static_cast<std::size_t>(random.between(0, static_cast<std::int64_t>(i) + 1))]);
    for (std::size_t i = 0; i < 256; ++i) {
        palette[3 * i] = reds[i];  // distinct colours
        palette[3 * i + 1] = static_cast<std::uint8_t>(random.next());
        palette[3 * i + 2] = static_cast<std::uint8_t>(random.next());
    }
    return palette;
}

Picture pixelArt(std::int64_t w, std::int64_t h, Random& random) {
    Picture picture;
    picture.width = w;
    picture.height = h;
    picture.pixels.resize(static_cast<std::size_t>(w * h));
    auto at = [&](std::int64_t x, std::int64_t y) -> std::uint8_t& {
        return picture.pixels[static_cast<std::size_t>(y * w + x)];
    };
    // 40 distinct colours
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < 40; ++i) std::swap(all[i], all[static_cast<std::size_t>(random.between(static_cast<std::int64_t>(i), 256))]);
    auto colour = [&](std::int64_t low, std::int64_t high) { return all[static_cast<std::size_t>(random.between(low, high))]; };

    // Sky: horizontal bands with a dithered seam between them.
    std::vector<std::int64_t> edges(static_cast<std::size_t>(random.between(5, 10) - 1));
    for (std::int64_t& e : edges) e = random.between(0, h);
    std::sort(edges.begin(), edges.end());
    for (std::int64_t y = 0; y < h; ++y) {
        const auto band = std::upper_bound(edges.begin(), edges.end(), y) - edges.begin();
        for (std::int64_t x = 0; x < w; ++x) at(x, y) = all[static_cast<std::size_t>(band)];
    }
    for (const std::int64_t e : edges) {
        const std::uint8_t seam = at(0, std::max<std::int64_t>(0, e - 3));
        for (std::int64_t y = std::max<std::int64_t>(0, e - 2); y < std::min(h, e + 2); ++y)
            for (std::int64_t x = 0; x < w; ++x)
                if (((x + y) & 1) == 0) at(x, y) = seam;
    }
    // Flat rectangles.
    for (std::int64_t i = random.between(3, 12); i > 0; --i) {
        const std::int64_t x0 = random.between(0, w), y0 = random.between(h / 3, h);
        const std::int64_t rw = random.between(w / 16 + 1, w / 3 + 2), rh = random.between(h / 16 + 1, h / 2 + 2);
        const std::uint8_t c = colour(10, 40);
        for (std::int64_t y = y0; y < std::min(h, y0 + rh); ++y)
            for (std::int64_t x = x0; x < std::min(w, x0 + rw); ++x) at(x, y) = c;
    }
    // Circles.
    for (std::int64_t i = random.between(1, 5); i > 0; --i) {
        const std::int64_t cx = random.between(0, w), cy = random.between(0, h);
        const std::int64_t r = random.between(3, std::max<std::int64_t>(4, std::min(w, h) / 5));
        const std::uint8_t c = colour(10, 40);
        for (std::int64_t y = std::max<std::int64_t>(0, cy - r); y < std::min(h, cy + r); ++y)
            for (std::int64_t x = std::max<std::int64_t>(0, cx - r); x < std::min(w, cx + r); ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r) at(x, y) = c;
    }
    // Checkerboard-dithered patches.
    for (std::int64_t i = random.between(1, 4); i > 0; --i) {
        const std::int64_t x0 = random.between(0, w), y0 = random.between(0, h);
        const std::int64_t rw = random.between(8, w / 2 + 9), rh = random.between(8, h / 3 + 9);
        const std::uint8_t c1 = colour(0, 40), c2 = colour(0, 40);
        for (std::int64_t y = y0; y < std::min(h, y0 + rh); ++y)
            for (std::int64_t x = x0; x < std::min(w, x0 + rw); ++x) at(x, y) = ((x + y) & 1) == 0 ? c1 : c2;
    }
    // Sprites: small mirrored blocks of a few colours.
    for (std::int64_t i = random.between(2, 10); i > 0; --i) {
        const std::int64_t s = random.between(8, 17);
        const std::int64_t x0 = random.between(0, std::max<std::int64_t>(1, w - s));
        const std::int64_t y0 = random.between(0, std::max<std::int64_t>(1, h - s));
        const std::int64_t half = s / 2;
        std::vector<std::uint8_t> sprite(static_cast<std::size_t>(s * half));
        for (std::uint8_t& c : sprite) c = colour(0, 40);
        for (std::int64_t y = 0; y < s && y0 + y < h; ++y)
            for (std::int64_t x = 0; x < 2 * half && x0 + x < w; ++x)
                at(x0 + x, y0 + y) = sprite[static_cast<std::size_t>(y * half + (x < half ? x : 2 * half - 1 - x))];
    }
    picture.palette = randomPalette(random);
    return picture;
}

std::string setFolders(const std::string& out, const std::string& set) {
    makeFolder(out);
    const std::string folder = out + "/" + set;
    makeFolder(folder);
    for (const char* kind : {"lbm", "pgm", "pcx"}) makeFolder(folder + "/" + kind);
    return folder;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: zelk_bench_inputs big|batch|dpbatch OUT");
    const std::string set = argv[1];
    const std::string out = argv[2];
    if (set == "big") {
        const std::string folder = setFolders(out, set);
        for (const auto& [stem, side] : {std::pair<const char*, std::int64_t>{"nat8k", 8192}, {"nat16k", 16384}}) {
            Picture picture = naturalPicture(side, static_cast<std::uint64_t>(side));
            writeAll(folder, stem, picture);
        }
        Picture noise = noisePicture(8192, 7);
        writeAll(folder, "noise8k", noise);
    } else if (set == "batch" || set == "dpbatch") {
        const std::string folder = setFolders(out, set);
        Random random(2024);
        static constexpr std::int64_t sizes[4][2] = {{64, 64}, {128, 128}, {320, 200}, {640, 480}};
        for (int i = 0; i < 2000; ++i) {
            Picture picture = pixelArt(sizes[i % 4][0], sizes[i % 4][1], random);
            char stem[16];
            std::snprintf(stem, sizeof stem, "p%04d", i);
            const bool deluxePaint = set == "dpbatch";
            writeAll(folder, stem, picture, deluxePaint, deluxePaint && i % 4 == 0);
        }
    } else {
        fail("usage: zelk_bench_inputs big|batch|dpbatch OUT");
    }
    return 0;
}
